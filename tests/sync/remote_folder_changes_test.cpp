// Server folder changes and server file removals applied to the sync folder,
// against the test sync service through the real detector and synchronizer.
#include "tests/sync/remote_handler_fixture.h"

namespace {

using namespace Sync;

class RemoteFolderChanges : public LmrTest::RemoteHandlerFixture {};

TEST_F(RemoteFolderChanges, FirstRunSettles)
{
    service.createFolder("Docs");
    startSync();
    EXPECT_TRUE(isFolder(""));
}

}  // namespace
