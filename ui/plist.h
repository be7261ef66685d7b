#pragma once
// A small codec for XML property lists (version 1.0): dictionaries, arrays,
// strings, integers, reals, booleans, data and dates. The stored credentials
// and the sync folder's marker file use it.
#include <QByteArray>
#include <QString>
#include <QVariant>

namespace Ui {
namespace Plist {

/// The XML text of `value` (a QVariantMap, QVariantList, QString, bool,
/// integer, double, QByteArray or QDateTime; anything else is written as its
/// text). UTF-8, with the standard header and document type.
QByteArray toXml(const QVariant& value);

/// The value of an XML property list; an invalid value (and `error` set)
/// for text that is not one. Dictionaries become QVariantMap, arrays
/// QVariantList, data QByteArray, dates QDateTime (UTC).
QVariant fromXml(const QByteArray& text, QString* error = nullptr);

}  // namespace Plist
}  // namespace Ui
