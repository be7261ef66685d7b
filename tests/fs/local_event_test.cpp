/*
 * Pins down the printed form of LocalEvent, the rules for a valid event and the way an item type
 * is read from disk. The first test runs a table of events through the stream operator and
 * isValid; the second builds real entries, links included, and asks for their types.
 */
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "daemon/fs/local_event.h"
#include "tests/fs/fs_test_util.h"

using Sync::LocalEvent;

namespace {

// Goes through operator<<, so the tests check the same text that a log line would show.
std::string text(const LocalEvent& e)
{
    std::ostringstream os;
    os << e;
    return os.str();
}

TEST(LocalEvent, TextFormAndValidity)
{
    // Change and removal need a path, and a move needs two; the other named events need none. A
    // second path is printed only when present. Event numbers 6 and -1 check both ends of the name
    // lookup and are invalid, whereas an unknown item type does not make an event invalid.
    const struct {
        LocalEvent event;
        const char* text;
        bool valid;
    } cases[] = {
        {LocalEvent(), "(Empty, None, \"\")", true},
        {LocalEvent(LocalEvent::StartEvent, LocalEvent::None, ""), "(StartEvent, None, \"\")", true},
        {LocalEvent(LocalEvent::StopEvent, LocalEvent::None, ""), "(StopEvent, None, \"\")", true},
        {LocalEvent(LocalEvent::ItemChanged, LocalEvent::File, "/S/a"), "(ItemChanged, File, \"/S/a\")", true},
        {LocalEvent(LocalEvent::ItemChanged, LocalEvent::File, ""), "(ItemChanged, File, \"\")", false},
        {LocalEvent(LocalEvent::ItemChanged, LocalEvent::File, "/S/a", "/S/b"),
         "(ItemChanged, File, \"/S/a\", \"/S/b\")", true},
        {LocalEvent(LocalEvent::ItemMoved, LocalEvent::Folder, "/S/a", "/S/b"),
         "(ItemMoved, Folder, \"/S/a\", \"/S/b\")", true},
        {LocalEvent(LocalEvent::ItemMoved, LocalEvent::Folder, "/S/a"), "(ItemMoved, Folder, \"/S/a\")", false},
        {LocalEvent(LocalEvent::ItemRemoved, LocalEvent::None, "/S/a"), "(ItemRemoved, None, \"/S/a\")", true},
        {LocalEvent(LocalEvent::ItemRemoved, LocalEvent::None, ""), "(ItemRemoved, None, \"\")", false},
        {LocalEvent((LocalEvent::EventType)6, LocalEvent::File, "/S/a"), "(<unknown>, File, \"/S/a\")", false},
        {LocalEvent((LocalEvent::EventType)-1, LocalEvent::File, "/S/a"), "(<unknown>, File, \"/S/a\")", false},
        {LocalEvent(LocalEvent::ItemChanged, (LocalEvent::ItemType)3, "/S/a"), "(ItemChanged, <unknown>, \"/S/a\")",
         true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, text(c.event));
        EXPECT_EQ(c.valid, c.event.isValid()) << c.text;
    }
}

TEST(LocalEvent, ItemTypeOnDisk)
{
    fstest::TempFolder dir;
    ::mkdir((dir / "folder").c_str(), 0755);
    fstest::writeFile(dir / "file", "");
    ASSERT_EQ(0, ::symlink("folder", (dir / "link").c_str()));
    ASSERT_EQ(0, ::symlink("nowhere", (dir / "dangling").c_str()));
    EXPECT_EQ(LocalEvent::Folder, LocalEvent::getItemType(dir / "folder"));
    EXPECT_EQ(LocalEvent::File, LocalEvent::getItemType(dir / "file"));
    // Links are followed, so this one takes the type of its target. The dangling one has no target
    // and gives None, the same as a missing path.
    EXPECT_EQ(LocalEvent::Folder, LocalEvent::getItemType(dir / "link"));
    EXPECT_EQ(LocalEvent::None, LocalEvent::getItemType(dir / "dangling"));
    EXPECT_EQ(LocalEvent::None, LocalEvent::getItemType(dir / "missing"));
}

} // namespace
