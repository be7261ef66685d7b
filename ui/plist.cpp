/*
 * Turns QVariant values into XML property-list text and back. Both directions walk the value
 * recursively: writeValue chooses the element by the variant's type, readValue chooses the type by
 * the element's name. Read failures are raised on the one shared QXmlStreamReader, whose error
 * state unwinds the recursion until fromXml turns it into an invalid result. A round trip keeps
 * values rather than exact types: an int, for example, comes back as a long long.
 */
#include "ui/plist.h"

#include <QDateTime>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace Ui {
namespace Plist {

namespace {

void writeValue(QXmlStreamWriter& w, const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::QVariantMap: {
        w.writeStartElement(QStringLiteral("dict"));
        const QVariantMap map = value.toMap();
        // A QVariantMap iterates in key order, so equal maps give equal text. Each key is followed
        // by its value as a sibling element, which is the order readValue insists on.
        for (auto it = map.begin(); it != map.end(); ++it) {
            w.writeTextElement(QStringLiteral("key"), it.key());
            writeValue(w, it.value());
        }
        w.writeEndElement();
        break;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        w.writeStartElement(QStringLiteral("array"));
        for (const QVariant& v : value.toList())
            writeValue(w, v);
        w.writeEndElement();
        break;
    }
    case QMetaType::Bool:
        // The element's name is the value; it has no text.
        w.writeEmptyElement(value.toBool() ? QStringLiteral("true") : QStringLiteral("false"));
        break;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
        w.writeTextElement(QStringLiteral("integer"), QString::number(value.toLongLong()));
        break;
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        // Kept apart from the signed types: 18446744073709551615 passed through toLongLong would
        // be written as -1.
        w.writeTextElement(QStringLiteral("integer"), QString::number(value.toULongLong()));
        break;
    case QMetaType::Double:
    case QMetaType::Float:
        // Seventeen significant digits are enough to get the same double back; 0.1 is written as
        // 0.10000000000000001.
        w.writeTextElement(QStringLiteral("real"), QString::number(value.toDouble(), 'g', 17));
        break;
    case QMetaType::QByteArray:
        w.writeTextElement(QStringLiteral("data"), QString::fromLatin1(value.toByteArray().toBase64()));
        break;
    case QMetaType::QDateTime:
        // The Z in the pattern is plain text, so the time must be converted to UTC first.
        // Fractions of a second are dropped.
        w.writeTextElement(QStringLiteral("date"),
                           value.toDateTime().toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ")));
        break;
    default:
        // An invalid variant, or one with no text form, becomes an empty string element.
        w.writeTextElement(QStringLiteral("string"), value.toString());
        break;
    }
}

// Reads the value whose start element the reader is on; leaves it on the end.
QVariant readValue(QXmlStreamReader& r)
{
    // Copied, because the reader's own view of the name does not survive reading on.
    const QString name = r.name().toString();
    if (name == QLatin1String("dict")) {
        QVariantMap map;
        while (r.readNextStartElement()) {
            if (r.name() != QLatin1String("key")) {
                r.raiseError(QStringLiteral("a dictionary entry without its key"));
                return QVariant();
            }
            const QString key = r.readElementText();
            if (!r.readNextStartElement()) {
                r.raiseError(QStringLiteral("the key '%1' has no value").arg(key));
                return QVariant();
            }
            QVariant v = readValue(r);
            if (r.hasError())
                return QVariant();
            // When a key is repeated, the later value replaces the earlier one.
            map.insert(key, v);
        }
        // The loop also ends on a parse error, so this map may be partial; callers test hasError()
        // before they use it.
        return map;
    }
    if (name == QLatin1String("array")) {
        QVariantList list;
        while (r.readNextStartElement()) {
            QVariant v = readValue(r);
            if (r.hasError())
                return QVariant();
            list.append(v);
        }
        return list;
    }
    if (name == QLatin1String("true") || name == QLatin1String("false")) {
        const bool b = name == QLatin1String("true");
        // Moves to the end element, where the caller's next readNextStartElement has to begin.
        r.skipCurrentElement();
        return b;
    }
    // A child element inside a scalar is an error for readElementText.
    const QString text = r.readElementText();
    if (r.hasError())
        return QVariant();
    if (name == QLatin1String("string"))
        return text;
    if (name == QLatin1String("integer")) {
        bool ok = false;
        const qlonglong n = text.trimmed().toLongLong(&ok);
        if (ok)
            return n;
        // Only numbers beyond the signed range get this far: 9223372036854775807 is returned as a
        // long long, 9223372036854775808 as an unsigned one.
        const qulonglong u = text.trimmed().toULongLong(&ok);
        if (ok)
            return u;
        r.raiseError(QStringLiteral("bad integer '%1'").arg(text));
        return QVariant();
    }
    if (name == QLatin1String("real")) {
        bool ok = false;
        const double d = text.trimmed().toDouble(&ok);
        if (!ok)
            r.raiseError(QStringLiteral("bad real '%1'").arg(text));
        return ok ? QVariant(d) : QVariant();
    }
    if (name == QLatin1String("data"))
        return QByteArray::fromBase64(text.toLatin1());
    if (name == QLatin1String("date")) {
        // A date without a zone is read as local time and then converted to UTC below.
        QDateTime t = QDateTime::fromString(text.trimmed(), Qt::ISODate);
        if (!t.isValid()) {
            r.raiseError(QStringLiteral("bad date '%1'").arg(text));
            return QVariant();
        }
        return t.toUTC();
    }
    r.raiseError(QStringLiteral("unknown element '%1'").arg(name));
    return QVariant();
}

}  // namespace

QByteArray toXml(const QVariant& value)
{
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.setAutoFormatting(true);
    w.setAutoFormattingIndent(-1);  // one tab
    w.writeStartDocument();
    w.writeDTD(QStringLiteral("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"));
    w.writeStartElement(QStringLiteral("plist"));
    w.writeAttribute(QStringLiteral("version"), QStringLiteral("1.0"));
    writeValue(w, value);
    w.writeEndElement();
    w.writeEndDocument();
    return out;
}

QVariant fromXml(const QByteArray& text, QString* error)
{
    QXmlStreamReader r(text);
    QVariant result;
    if (r.readNextStartElement()) {
        if (r.name() != QLatin1String("plist")) {
            r.raiseError(QStringLiteral("not a property list"));
        } else if (r.readNextStartElement()) {
            result = readValue(r);
            // Nothing but the end of the plist may follow.
            if (!r.hasError() && r.readNextStartElement())
                r.raiseError(QStringLiteral("more than one value"));
        } else if (!r.hasError()) {
            r.raiseError(QStringLiteral("an empty property list"));
        }
    } else if (!r.hasError()) {
        r.raiseError(QStringLiteral("no document"));
    }
    if (!r.hasError()) {
        // Reads on to the end of the document, so that damage after the value, such as a missing
        // end tag or trailing content, is also reported.
        while (!r.atEnd())
            r.readNext();
    }
    if (r.hasError()) {
        if (error)
            *error = r.errorString();
        // Whatever was read before the error is dropped; on success, error is left untouched.
        return QVariant();
    }
    return result;
}

}  // namespace Plist
}  // namespace Ui
