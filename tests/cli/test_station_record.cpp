// The station's one promise, second half: nothing named without a record,
// and record trouble never ends a shift. A PostgreSQL server stopped, restarted
// or frozen, a SQLite file held by another program, removed or replaced;
// passwords kept out of every message; the records command only reads.

#include "PgServer.h"
#include "StationTest.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <sqlite3.h>
#include <sys/stat.h>

using namespace vendrill;

using namespace stationtest;

namespace {

class RecordTrouble : public StationTest {
protected:
    // Every printer of the line named, each with its own name.
    void ExpectAllNamed(const CSimHost& line, const std::string& prefix)
    {
        std::set<std::string> names;
        for (const LineVisit& v : line.Visits()) {
            EXPECT_EQ(v.state.name.rfind(prefix, 0), 0u) << v.address << " has " << v.state.name;
            names.insert(v.state.name);
        }
        EXPECT_EQ(names.size(), line.Visits().size()) << "one name each";
    }
};

}  // namespace

TEST_F(RecordTrouble, PostgresStoppedMidPrinterOrRestartedBetweenPrinters)
{
    PgServer server;
    ASSERT_EQ(server.Start(), "");
    std::string error;
    const std::string url = server.NewDatabase("line", &error);
    ASSERT_FALSE(url.empty()) << error;

    SimOptions slow;
    slow.delayMs = 100;
    auto line = Line(NumberedPrinters(3), 1000, 1000, slow);
    clitest::RunOptions run;
    run.errorFile = m_dir + "/station.err";
    run.whileRunning = [&](pid_t) {
        // Gone while the first printer is being named; back once the
        // station has said that it waits for the record.
        EXPECT_TRUE(WaitFor([&] { return Heard(*line, "?2"); }));
        EXPECT_EQ(server.Halt(), "");
        EXPECT_TRUE(Said(run.errorFile, "record"));
        EXPECT_EQ(server.Resume(), "");
        // Restarted while the station waits for the third printer.
        EXPECT_TRUE(WaitFor([&] {
            const auto v = line->Visits();
            return v.size() >= 2 && v[1].left;
        }));
        EXPECT_EQ(server.Halt(), "");
        EXPECT_EQ(server.Resume(), "");
    };
    const Outcome o = RunStation(*line, {"--name", "R-", "--count", "3"}, url, run);
    EXPECT_EQ(o.exitCode, kOk) << o.out << o.err;
    EXPECT_EQ(line->Visits().size(), 3u);
    ExpectAllNamed(*line, "R-");
}

TEST_F(RecordTrouble, ASqliteFileHeldByAnotherProgramMidPrinter)
{
    SimOptions slow;
    slow.delayMs = 100;
    auto line = Line(NumberedPrinters(2), 1000, 200, slow);
    const std::string path = m_dir + "/records.sqlite";
    clitest::RunOptions run;
    run.errorFile = m_dir + "/station.err";
    run.whileRunning = [&](pid_t) {
        EXPECT_TRUE(WaitFor([&] { return Heard(*line, "?2"); }));
        sqlite3* holder = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
        sqlite3_busy_timeout(holder, 10000);
        EXPECT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_TRUE(Said(run.errorFile, "record"));
        sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(holder);
    };
    const Outcome o = RunStation(*line, {"--name", "Q-", "--count", "2"}, {}, run);
    EXPECT_EQ(o.exitCode, kOk) << o.out << o.err;
    ExpectAllNamed(*line, "Q-");
}

// The record file moved away, then a copy put in its place: a station that
// named on into either would leave printers recorded nowhere, or numbers
// that the next station hands out again. It names nothing until its own
// file is back.
TEST_F(RecordTrouble, ASqliteFileRemovedOrReplacedUnderARunningStation)
{
    auto line = Line(NumberedPrinters(3), 100, 200);
    const std::string path = m_dir + "/records.sqlite";
    clitest::RunOptions run;
    run.errorFile = m_dir + "/station.err";
    const std::string gone = "the record file " + path + " was removed or replaced";
    std::size_t heardWhileAway = 0;
    run.whileRunning = [&](pid_t) {
        EXPECT_TRUE(WaitFor([&] { return line->Visits().size() >= 2; })) << "the first printer is done";
        ASSERT_EQ(std::rename(path.c_str(), (path + ".away").c_str()), 0);
        EXPECT_TRUE(Said(run.errorFile, gone));
        ASSERT_EQ(std::system(("cp '" + path + ".away' '" + path + "'").c_str()), 0);
        // Said again, after the copy was put in place: still not the record.
        EXPECT_TRUE(WaitFor([&] {
            const std::string err = clitest::ReadText(run.errorFile);
            return err.find(gone, err.find(gone) + 1) != std::string::npos;
        }));
        const std::vector<LineVisit> visits = line->Visits();
        heardWhileAway = visits.size() == 2 ? std::count(visits[1].journal.begin(), visits[1].journal.end(), "?2") : 99;
        ASSERT_EQ(std::rename(path.c_str(), (path + ".copy").c_str()), 0);
        ASSERT_EQ(std::rename((path + ".away").c_str(), path.c_str()), 0);
    };
    const Outcome o = RunStation(*line, {"--name", "G-", "--count", "3"}, {}, run);
    EXPECT_EQ(o.exitCode, kOk) << o.out << o.err;
    EXPECT_EQ(heardWhileAway, 0u) << "no name went out while the record was away";
    ExpectAllNamed(*line, "G-");
    const auto visits = Visits();
    ASSERT_EQ(visits.size(), 3u);
    for (std::size_t k = 0; k < visits.size(); ++k) {
        EXPECT_EQ(visits[k].visit.address, line->Visits()[k].address);
        EXPECT_EQ(visits[k].visit.name, line->Visits()[k].state.name);
        EXPECT_EQ(visits[k].state, "named");
    }
}

TEST_F(RecordTrouble, AFrozenServerGivesWayToASignal)
{
    PgServer server;
    ASSERT_EQ(server.Start(), "");
    std::string error;
    const std::string url = server.NewDatabase("frozen", &error);
    ASSERT_FALSE(url.empty()) << error;

    SimOptions slow;
    slow.delayMs = 100;
    auto line = Line(NumberedPrinters(1), 5000, 200, slow);
    pid_t backend = 0;
    clitest::RunOptions run;
    run.whileRunning = [&](pid_t pid) {
        EXPECT_TRUE(WaitFor([&] { return Heard(*line, "?2"); }));
        backend = std::atoi(server
                                .Query("postgres", "SELECT pid FROM pg_stat_activity WHERE datname = 'frozen'"
                                                   " AND backend_type = 'client backend'")
                                .c_str());
        ASSERT_GT(backend, 0);
        ::kill(backend, SIGSTOP);
        // The read-back is answered in full: the station turns to the record.
        EXPECT_TRUE(WaitFor([&] { return Heard(*line, "?4") && line->RepliesSent() >= line->RequestCount(); }));
        ::kill(pid, SIGTERM);
    };
    const Outcome o = RunStation(*line, {"--name", "F-"}, url, run);
    if (backend > 0)
        ::kill(backend, SIGCONT);
    EXPECT_EQ(o.exitCode, 128 + SIGTERM) << o.err;
}

TEST_F(RecordTrouble, PasswordsAreNeverPrinted)
{
    auto line = Line(NumberedPrinters(1));
    const std::string secret = "Sekr3t-pw";
    const struct {
        std::string db;
        int exit;
    } cases[] = {
        {"postgresql://line:" + secret + "@/printers?host=" + m_dir + "/none&connect_timeout=2", kRecord},
        {"postgresql://line@/printers?host=" + m_dir + "/none&password=" + secret + "&connect_timeout=2", kRecord},
        {"postgres://line:" + secret + "@dbhost:notaport/printers", kBadArgument},
        {"postgresql://line:" + secret + "@dbhost/printers?colour=red", kBadArgument},
        {"mysql://line:" + secret + "@dbhost/printers", kBadArgument},
        // Mistyped schemes, an '@' or '/' in the password, an encoded key.
        {"postgresql:/line:" + secret + "@dbhost/printers", kBadArgument},
        {"postgresql//line:" + secret + "@dbhost/printers", kBadArgument},
        {"postgresql://line:Sekr@3t-pw@/printers?host=" + m_dir + "/none&connect_timeout=2", kBadArgument},
        {"postgresql://line:Sekr/3t-pw@/printers?host=" + m_dir + "/none&connect_timeout=2", kBadArgument},
        {"postgresql://line@/printers?host=" + m_dir + "/none&pass%77ord=" + secret + "&connect_timeout=2", kRecord},
    };
    for (const auto& c : cases) {
        for (const std::vector<std::string>& args :
             {StationArgs(*line, {"--name", "P", "--count", "1"}, c.db),
              std::vector<std::string>{"records", "--db", c.db}}) {
            const Outcome o = RunCli(args);
            EXPECT_EQ(o.exitCode, c.exit) << args[0] << " " << c.db << "\n" << o.err;
            EXPECT_EQ(o.err.find(secret), std::string::npos) << o.err;
            EXPECT_EQ(o.err.find("3t-pw"), std::string::npos) << o.err;
            EXPECT_NE(o.err, "");
            // One line each, with the program's name (libpq's hints too).
            for (const std::string& line : Lines(o.err))
                EXPECT_TRUE(line.rfind("vendrill-cli: ", 0) == 0 || line.rfind("Try 'vendrill-cli --help'", 0) == 0)
                    << line;
        }
    }
    EXPECT_EQ(line->RequestCount(), 0u);
}

TEST_F(RecordTrouble, RecordsOnlyReads)
{
    // A typing error names no record; none is made.
    const std::string typo = m_dir + "/typo.sqlite";
    const Outcome missing = RunCli({"records", "--db", "sqlite:" + typo});
    EXPECT_EQ(missing.exitCode, kRecord) << missing.err;
    EXPECT_NE(missing.err.find(typo), std::string::npos) << missing.err;
    struct stat st {};
    EXPECT_NE(::stat(typo.c_str(), &st), 0) << "no file was made";

    auto line = Line(NumberedPrinters(1));
    const std::string station = "L\xC3\xA4ufer-3";  // UTF-8
    ASSERT_EQ(RunStation(*line, {"--name", "U-", "--count", "1", "--station", station}).exitCode, kOk);

    // While another program holds the file for writing.
    const std::string path = m_dir + "/records.sqlite";
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const Outcome held = RunCli({"records", "--db", m_db}, {"LC_ALL=C.UTF-8"});
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(held.exitCode, kOk) << held.err;
    EXPECT_NE(held.out.find("\t" + station + "\t"), std::string::npos) << held.out;

    // A file and a folder nobody may write to, read by someone who is not root.
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    ASSERT_EQ(::chmod(m_dir.c_str(), 0555), 0);
    clitest::RunOptions nobody;
    nobody.asNobody = true;
    for (const char* format : {"--csv", "--json"}) {
        const Outcome o = RunCli({"records", "--db", m_db, format}, nobody);
        EXPECT_EQ(o.exitCode, kOk) << format << " " << o.err;
        EXPECT_NE(o.out.find(station), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("U-00001"), std::string::npos) << o.out;
    }
    ASSERT_EQ(::chmod(m_dir.c_str(), 0700), 0);

    EXPECT_EQ(RunCli({"records", "--db", m_db, "--since", "2026-13-45"}).exitCode, kBadArgument);
    EXPECT_EQ(RunCli({"records", "--db", m_db, "--since", "2026-02-30"}).exitCode, kBadArgument);
}
