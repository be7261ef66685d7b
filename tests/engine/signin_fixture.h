// A test sync service per test, a temporary folder with a sync folder in it,
// and engines made against that service. The reachability check waits an
// hour between pings unless a test says otherwise; no relay daemon answers,
// so a started engine polls.
#pragma once

#include <boost/filesystem.hpp>

#include "daemon/engine/components.h"
#include "daemon/engine/daemon.h"
#include "tests/service/test_service_fixture.h"
#include "voveri/config.h"

namespace EngineTest {

class SignInFixture : public LmrTest::TestServiceFixture {
protected:
    void SetUp() override
    {
        LmrTest::TestServiceFixture::SetUp();
        dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("engine-%%%%%%%%");
        syncFolder = dir / "Lumora";
        boost::filesystem::create_directories(syncFolder);
        setting("http.ping.interval", "3600");
        setting("http.ping.timeout", "10");
        setting("sync.relaysocketpath", (dir / "no-relay").string());
    }
    void TearDown() override
    {
        for (auto& saved : m_saved)
            Voveri::Config::lookup(saved.first)->fromString(saved.second);
        boost::filesystem::remove_all(dir);
        LmrTest::TestServiceFixture::TearDown();
    }

    /// Sets an engine setting for this test only.
    void setting(const std::string& name, const std::string& value)
    {
        Voveri::ConfigVarBase::ptr var = Voveri::Config::lookup(name);
        if (!m_saved.count(name))
            m_saved[name] = var->toString();
        var->fromString(value);
    }

    std::string snapshotPath() const { return (dir / "state.dat").string(); }

    /// A new engine with the service's token, CA and this test's snapshot path.
    boost::shared_ptr<Sync::IDaemon> makeEngine(const std::string& address,
                                               const Sync::DaemonComponents& components = Sync::defaultDaemonComponents())
    {
        boost::shared_ptr<Sync::IDaemon> engine = Sync::createDaemon(components);
        engine->setLumoraSuiteTokenInfo(service.token(), address, "tester", service.caPem());
        engine->setSnapshotPath(Sync::fs::Path(snapshotPath()));
        return engine;
    }

    boost::filesystem::path dir;
    boost::filesystem::path syncFolder;

private:
    std::map<std::string, std::string> m_saved;
};

}  // namespace EngineTest
