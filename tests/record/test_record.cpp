// The production record on real databases: a SQLite file in a temporary
// folder and a private PostgreSQL server (PgServer).

#include "PgServer.h"

#include "record/Record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vendrill::record;

namespace {

class TempDir {
public:
    TempDir()
    {
        char dir[] = "/tmp/vendrill-rec-XXXXXX";
        if (::mkdtemp(dir))
            m_path = dir;
    }
    ~TempDir()
    {
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

PgServer* g_server = nullptr;
std::string g_serverError;
int g_databases = 0;

// Opens the record a parameter names: "sqlite" (a new file) or "postgres"
// (a new database on the shared server).
class RecordOn : public ::testing::TestWithParam<std::string> {
public:
    const std::string& Dir() const { return m_dir.Path(); }

    static void TearDownTestSuite()
    {
        delete g_server;
        g_server = nullptr;
    }

    std::string NewLocation()
    {
        if (GetParam() == "sqlite")
            return "sqlite:" + m_dir.Path() + "/records-" + std::to_string(++g_databases) + ".sqlite";
        if (!g_server) {
            g_server = new PgServer;
            g_serverError = g_server->Start();
        }
        if (!g_serverError.empty()) {
            ADD_FAILURE() << g_serverError;
            return {};
        }
        std::string error;
        const std::string url = g_server->NewDatabase("rec" + std::to_string(++g_databases), &error);
        EXPECT_FALSE(url.empty()) << error;
        return url;
    }

    std::unique_ptr<CRecord> OpenOk(const std::string& location)
    {
        OpenResult r = Open(location, Access::Create);
        EXPECT_EQ(r.kind, OpenResult::Kind::Ok) << r.error;
        return std::move(r.record);
    }

    TempDir m_dir;
};

}  // namespace

namespace {

// Names as a station makes them: the prefix and the number, five digits.
Numbering Names(const std::string& prefix, std::int64_t first = 1)
{
    return {prefix, first, 5, 59};
}

ClaimResult ClaimOk(CRecord& rec, const std::string& address, const std::string& prefix, std::int64_t first = 1)
{
    ClaimResult c = rec.Claim(address, Names(prefix, first), "st1");
    EXPECT_EQ(c.kind, ClaimResult::Kind::Ok) << c.error;
    return c;
}

}  // namespace

TEST_P(RecordOn, ANameBelongsToItsAddressForGood)
{
    const std::string location = NewLocation();
    ASSERT_FALSE(location.empty());
    std::unique_ptr<CRecord> rec = OpenOk(location);
    ASSERT_TRUE(rec);
    std::string error;

    const ClaimResult a = ClaimOk(*rec, "AAAAAAAAAAAA", "PRN-");
    EXPECT_TRUE(a.binding.isNew);
    EXPECT_EQ(a.binding.number, 1);
    EXPECT_EQ(a.binding.name, "PRN-00001");
    EXPECT_EQ(a.binding.state, State::Claimed);
    // Asked again, the address has its name, whatever became of it.
    ASSERT_TRUE(rec->SetState(a.binding.id, State::Failed, &error)) << error;
    const ClaimResult again = ClaimOk(*rec, "AAAAAAAAAAAA", "OTHER-");
    EXPECT_FALSE(again.binding.isNew);
    EXPECT_EQ(again.binding.name, "PRN-00001");
    EXPECT_EQ(again.binding.state, State::Failed);

    // No number goes back: not a refused one, not an old claim.
    const ClaimResult b = ClaimOk(*rec, "BBBBBBBBBBBB", "PRN-");
    EXPECT_EQ(b.binding.number, 2);
    // A later first number has its own run; the run from 1 goes on after 2.
    EXPECT_EQ(ClaimOk(*rec, "CCCCCCCCCCCC", "PRN-", 100).binding.number, 100);
    EXPECT_EQ(ClaimOk(*rec, "DDDDDDDDDDDD", "PRN-").binding.number, 3);
    // A name another prefix holds is passed over: PRN-0 + 0004 would be
    // PRN-00004 once more.
    EXPECT_EQ(ClaimOk(*rec, "EEEEEEEEEEEE", "PRN-").binding.name, "PRN-00004");
    const ClaimResult overlap = rec->Claim("FFFFFFFFFFFF", {"PRN-0", 4, 4, 59}, "st1");
    ASSERT_EQ(overlap.kind, ClaimResult::Kind::Ok) << overlap.error;
    EXPECT_EQ(overlap.binding.name, "PRN-00005") << "PRN-00004 is taken under PRN-";
    // A number whose name cannot be made takes nothing.
    const ClaimResult none = rec->Claim("GGGGGGGGGGGG", {"X-", 1, 5, 6}, "st1");
    EXPECT_EQ(none.kind, ClaimResult::Kind::NoNameLeft);

    // Visits, with the name's state set together.
    Visit v;
    v.address = "AAAAAAAAAAAA";
    v.station = "st1";
    v.result = Result::Named;
    v.nameId = a.binding.id;
    v.name = a.binding.name;
    v.number = a.binding.number;
    v.found = "VENDRILL-PRN";
    v.label = true;
    v.reason = "renamed back (was 'VENDRILL-PRN')";
    v.radio = "mismatch";
    v.nameHeard = "VENDRILL-PRN \xFF";  // the air's text, kept as UTF-8
    ASSERT_TRUE(rec->AddVisit(v, State::Named, &error)) << error;
    Visit nameless;
    nameless.address = "HHHHHHHHHHHH";
    nameless.station = "L\xC3\xA4ufer \xFF";  // not UTF-8 at the end: kept as U+FFFD
    nameless.reason = "interrupted before a name was taken";
    ASSERT_TRUE(rec->AddVisit(nameless, std::nullopt, &error)) << error;
    // Which printers had their label.
    bool printed = false;
    ASSERT_TRUE(rec->LabelPrinted(a.binding, &printed, &error)) << error;
    EXPECT_TRUE(printed);
    ASSERT_TRUE(rec->LabelPrinted(b.binding, &printed, &error)) << error;
    EXPECT_FALSE(printed);

    std::vector<VisitEntry> all;
    ASSERT_TRUE(rec->List("", &all, &error)) << error;
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].state, "named");
    EXPECT_EQ(all[0].visit.result, Result::Named);
    EXPECT_EQ(all[0].visit.name, "PRN-00001");
    EXPECT_EQ(all[0].visit.number, 1);
    EXPECT_EQ(all[0].visit.found, "VENDRILL-PRN");
    EXPECT_TRUE(all[0].visit.label);
    EXPECT_FALSE(all[0].visit.pin);
    EXPECT_EQ(all[0].visit.reason, v.reason);
    EXPECT_EQ(all[0].visit.radio, "mismatch");
    EXPECT_EQ(all[0].visit.nameHeard, "VENDRILL-PRN \xEF\xBF\xBD");
    EXPECT_EQ(all[1].visit.radio, "") << "not checked over the air";
    // Only the radio check's own words are kept.
    Visit odd = nameless;
    odd.radio = "maybe";
    EXPECT_FALSE(rec->AddVisit(odd, std::nullopt, &error));
    EXPECT_EQ(all[0].time.size(), 24u) << all[0].time;
    EXPECT_EQ(all[0].time[10], 'T');
    EXPECT_EQ(all[1].state, "");
    EXPECT_EQ(all[1].visit.number, -1);
    EXPECT_EQ(all[1].visit.station, "L\xC3\xA4ufer \xEF\xBF\xBD");
    ASSERT_TRUE(rec->List(*SinceText("2999-01-01"), &all, &error)) << error;
    EXPECT_TRUE(all.empty());

    // Opening again finds the schema in place and keeps everything.
    rec.reset();
    rec = OpenOk(location);
    ASSERT_TRUE(rec);
    ASSERT_TRUE(rec->List(*SinceText("2000-01-01T00:00"), &all, &error)) << error;
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(ClaimOk(*rec, "IIIIIIIIIIII", "PRN-").binding.number, 6);
}

TEST_P(RecordOn, ALineBoardSeesTheDayAndHearsEveryVisit)
{
    const std::string location = NewLocation();
    ASSERT_FALSE(location.empty());
    std::unique_ptr<CRecord> writer = OpenOk(location);
    ASSERT_TRUE(writer);
    OpenResult board = Open(location, Access::ReadOnly);
    ASSERT_EQ(board.kind, OpenResult::Kind::Ok) << board.error;
    CRecord& reader = *board.record;
    std::string error;
    ASSERT_TRUE(reader.Watch(&error)) << error;
    EXPECT_EQ(reader.WaitForChange(20, &error), Change::Quiet) << error;

    const ClaimResult a = ClaimOk(*writer, "AAAAAAAAAAAA", "PRN-");
    const ClaimResult b = ClaimOk(*writer, "BBBBBBBBBBBB", "PRN-");
    const auto visit = [&](const ClaimResult* c, const std::string& address, const std::string& station, Result result,
                           std::optional<State> state, const std::string& reason = {}, const std::string& radio = {}) {
        Visit v;
        v.address = address;
        v.station = station;
        v.result = result;
        v.reason = reason;
        v.radio = radio;
        if (c) {
            v.nameId = c->binding.id;
            v.name = c->binding.name;
            v.number = c->binding.number;
        }
        ASSERT_TRUE(writer->AddVisit(v, state, &error)) << error;
    };
    visit(&a, "AAAAAAAAAAAA", "st1", Result::Named, State::Named);
    // The board hears of a commit, whichever program made it.
    EXPECT_EQ(reader.WaitForChange(10000, &error), Change::Changed) << error;
    visit(&b, "BBBBBBBBBBBB", "st1", Result::Sent, State::Sent);
    visit(nullptr, "CCCCCCCCCCCC", "st<2>", Result::Failed, std::nullopt, "no answer to Get BDA");
    visit(&a, "AAAAAAAAAAAA", "st1", Result::AlreadyNamed, std::nullopt, {}, "ok");
    EXPECT_EQ(reader.WaitForChange(10000, &error), Change::Changed) << error;
    // Named, but the air showed another name: a failure of the day that
    // spoils the first pass.
    const ClaimResult e = ClaimOk(*writer, "EEEEEEEEEEEE", "PRN-");
    visit(&e, "EEEEEEEEEEEE", "st<2>", Result::Named, State::Named, "the air shows 'X'", "mismatch");

    BoardQuery q;
    q.dayStart = q.hoursStart = q.hourAgo = *SinceText("2000-01-01");
    q.latest = 3;
    Board seen;
    ASSERT_TRUE(reader.ReadBoard(q, &seen, &error)) << error;
    EXPECT_EQ(seen.now.size(), 24u) << seen.now;
    ASSERT_EQ(seen.stations.size(), 2u);
    const StationDay& st1 = seen.stations[0];
    EXPECT_EQ(st1.station, "st1");
    EXPECT_EQ(st1.printers, 3);
    EXPECT_EQ(st1.named, 1);
    EXPECT_EQ(st1.unconfirmed, 1);
    EXPECT_EQ(st1.failed, 0);
    EXPECT_EQ(st1.lastHour, 3);
    EXPECT_EQ(st1.alreadyNamed, 1);
    EXPECT_EQ(st1.shiftNamed, 1);
    // First-pass yield: A and B came for the first time, A was named then.
    EXPECT_EQ(st1.firstVisits, 2);
    EXPECT_EQ(st1.firstNamed, 1);
    EXPECT_EQ((std::pair{st1.radioChecked, st1.radioFailed}), (std::pair<std::int64_t, std::int64_t>{1, 0}));
    EXPECT_EQ(st1.last.visit.result, Result::AlreadyNamed);
    EXPECT_EQ(st1.last.visit.radio, "ok");
    const StationDay& st2 = seen.stations[1];
    EXPECT_EQ(st2.station, "st<2>");
    EXPECT_EQ(st2.failed, 1);
    EXPECT_EQ((std::pair{st2.radioChecked, st2.radioFailed}), (std::pair<std::int64_t, std::int64_t>{1, 1}));
    EXPECT_EQ((std::pair{st2.firstVisits, st2.firstNamed}), (std::pair<std::int64_t, std::int64_t>{2, 0}));
    std::int64_t inHours = 0, namedInHours = 0;
    for (const HourCount& h : seen.hours) {
        inHours += h.printers;
        namedInHours += h.named;
    }
    EXPECT_EQ(inHours, 5);
    EXPECT_EQ(namedInHours, 2) << "failures and repeats are no output";
    ASSERT_FALSE(seen.hours.empty());
    EXPECT_EQ(seen.hours[0].hour.substr(13), ":00:00.000Z");
    ASSERT_EQ(seen.latest.size(), 3u);
    EXPECT_EQ(seen.latest[0].visit.radio, "mismatch") << "newest first";
    ASSERT_EQ(seen.failures.size(), 2u);
    EXPECT_EQ(seen.failures[0].visit.reason, "the air shows 'X'");
    EXPECT_EQ(seen.failures[1].visit.reason, "no answer to Get BDA");
    // A day that has not begun: nothing of it yet, the latest visits still.
    q.dayStart = q.hourAgo = *SinceText("2999-01-01");
    ASSERT_TRUE(reader.ReadBoard(q, &seen, &error)) << error;
    EXPECT_TRUE(seen.stations.empty());
    EXPECT_TRUE(seen.failures.empty());
    EXPECT_EQ(seen.latest.size(), 3u);

    // A printer's history by a name it holds, or its address, in any case:
    // the newest visits.
    std::vector<VisitEntry> history;
    ASSERT_TRUE(reader.History("prn-00001", 100, &history, &error)) << error;
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].visit.result, Result::AlreadyNamed) << "newest first";
    ASSERT_TRUE(reader.History("PRN-00001", 1, &history, &error)) << error;
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].visit.result, Result::AlreadyNamed) << "the newest, not the oldest";
    ASSERT_TRUE(reader.History("bbbbbbbbbbbb", 100, &history, &error)) << error;
    EXPECT_EQ(history.size(), 1u);
    ASSERT_TRUE(reader.History("PRN-99999", 100, &history, &error)) << error;
    EXPECT_TRUE(history.empty());
    // Page by page, oldest first, each after the last one seen; a visit
    // recorded meanwhile is not in this export.
    std::vector<VisitEntry> page;
    PageKey key;
    ASSERT_TRUE(reader.ListBetween("", "", 2, &key, &page, &error)) << error;
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[1].visit.address, "BBBBBBBBBBBB");
    visit(nullptr, "DDDDDDDDDDDD", "st1", Result::Failed, std::nullopt, "later");
    EXPECT_EQ(reader.WaitForChange(10000, &error), Change::Changed) << error;
    ASSERT_TRUE(reader.ListBetween("", "", 2, &key, &page, &error)) << error;
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].visit.address, "CCCCCCCCCCCC");
    EXPECT_EQ(page[1].visit.result, Result::AlreadyNamed);
    ASSERT_TRUE(reader.ListBetween("", "", 2, &key, &page, &error)) << error;
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].visit.address, "EEEEEEEEEEEE");
    ASSERT_TRUE(reader.ListBetween("", "", 2, &key, &page, &error)) << error;
    EXPECT_TRUE(page.empty());
    key = {};
    ASSERT_TRUE(reader.ListBetween("", *SinceText("2000-01-01"), 0, &key, &page, &error)) << error;
    EXPECT_TRUE(page.empty());

    // A record file taken away is a record gone, not a quiet line.
    if (GetParam() == "sqlite") {
        const std::string path = location.substr(7);
        ASSERT_EQ(std::rename(path.c_str(), (path + ".away").c_str()), 0);
        EXPECT_EQ(reader.WaitForChange(10000, &error), Change::Failed);
        EXPECT_NE(error.find("removed or replaced"), std::string::npos) << error;
    }
}

TEST_P(RecordOn, TwoStationsClaimingAtOnceNeverShareANumber)
{
    const std::string location = NewLocation();
    ASSERT_FALSE(location.empty());
    ASSERT_TRUE(OpenOk(location));  // schema in place before the race
    constexpr int kEach = 40;
    std::vector<std::int64_t> got[2];
    std::string errors[2];
    std::vector<std::thread> stations;
    for (int s = 0; s < 2; ++s) {
        stations.emplace_back([&, s] {
            OpenResult r = Open(location);
            if (!r.record) {
                errors[s] = r.error;
                return;
            }
            for (int k = 0; k < kEach; ++k) {
                const ClaimResult claim =
                    r.record->Claim("ADDR" + std::to_string(s * 100 + k), Names("P"), "st" + std::to_string(s));
                if (claim.kind != ClaimResult::Kind::Ok) {
                    errors[s] = claim.error;
                    return;
                }
                got[s].push_back(claim.binding.number);
            }
        });
    }
    for (std::thread& t : stations)
        t.join();
    ASSERT_EQ(errors[0], "");
    ASSERT_EQ(errors[1], "");
    std::vector<std::int64_t> numbers = got[0];
    numbers.insert(numbers.end(), got[1].begin(), got[1].end());
    std::sort(numbers.begin(), numbers.end());
    ASSERT_EQ(numbers.size(), 2u * kEach);
    for (std::size_t k = 0; k < numbers.size(); ++k)
        EXPECT_EQ(numbers[k], static_cast<std::int64_t>(k + 1)) << "distinct numbers without gaps";
}

// The tables of an older version's record on PostgreSQL, as that version
// made them there.
const char* const kVersion1Tables =
    "CREATE TABLE records (id BIGSERIAL PRIMARY KEY, address TEXT NOT NULL, name TEXT NOT NULL DEFAULT '',"
    " number BIGINT NOT NULL, prefix TEXT NOT NULL, station TEXT NOT NULL, started TEXT NOT NULL,"
    " ended TEXT NOT NULL DEFAULT '', result TEXT NOT NULL, reason TEXT NOT NULL DEFAULT '');"
    "CREATE UNIQUE INDEX records_live_number ON records (prefix, number)"
    " WHERE result IN ('claimed', 'named', 'unconfirmed')";
const char* const kVersion2Tables =
    "CREATE TABLE names (id BIGSERIAL PRIMARY KEY, name TEXT UNIQUE, prefix TEXT NOT NULL, number BIGINT NOT NULL,"
    " address TEXT NOT NULL, station TEXT NOT NULL, state TEXT NOT NULL, claimed timestamptz NOT NULL DEFAULT now(),"
    " changed timestamptz NOT NULL DEFAULT now(), UNIQUE (prefix, number));"
    "CREATE TABLE visits (id BIGSERIAL PRIMARY KEY, time timestamptz NOT NULL DEFAULT now(), station TEXT NOT NULL,"
    " address TEXT NOT NULL, result TEXT NOT NULL, name_id BIGINT REFERENCES names (id),"
    " name TEXT NOT NULL DEFAULT '', number BIGINT, found TEXT NOT NULL DEFAULT '', label INTEGER NOT NULL DEFAULT 0,"
    " pin INTEGER NOT NULL DEFAULT 0, level INTEGER NOT NULL DEFAULT 0, reason TEXT NOT NULL DEFAULT '')";

// A record of tests/data in a new location of the backend: the file copied,
// or its rows in the same tables on PostgreSQL (tables: their DDL there).
std::string OldRecord(RecordOn& test, const std::string& file, const std::string& tables)
{
    const std::string fixture = std::string(VENDRILL_TEST_DATA) + "/" + file;
    const std::string copy = test.Dir() + "/" + file;
    EXPECT_EQ(std::system(("cp '" + fixture + "' '" + copy + "'").c_str()), 0);
    if (test.GetParam() == "sqlite")
        return "sqlite:" + copy;
    const std::string location = test.NewLocation();
    if (location.empty())
        return {};
    PGconn* pg = PQconnectdb(location.c_str());
    EXPECT_EQ(PQstatus(pg), CONNECTION_OK) << PQerrorMessage(pg);
    const auto exec = [pg](const std::string& sql, const std::vector<std::optional<std::string>>& params = {}) {
        std::vector<const char*> values;
        for (const std::optional<std::string>& p : params)
            values.push_back(p ? p->c_str() : nullptr);
        PGresult* r = PQexecParams(pg, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                   nullptr, 0);
        EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
            << sql << ": " << PQresultErrorMessage(r);
        PQclear(r);
    };
    PGresult* made = PQexec(pg, ("CREATE TABLE schema_version (version INTEGER NOT NULL);" + tables).c_str());
    EXPECT_EQ(PQresultStatus(made), PGRES_COMMAND_OK) << PQresultErrorMessage(made);
    PQclear(made);
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // Every table of the file, rows in order with their ids, NULL kept.
    std::vector<std::string> names;
    sqlite3_stmt* list = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rootpage", -1, &list, nullptr);
    while (sqlite3_step(list) == SQLITE_ROW)
        names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
    sqlite3_finalize(list);
    for (const std::string& table : names) {
        sqlite3_stmt* rows = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, ("SELECT * FROM " + table).c_str(), -1, &rows, nullptr), SQLITE_OK);
        while (sqlite3_step(rows) == SQLITE_ROW) {
            std::vector<std::optional<std::string>> values;
            std::string marks;
            for (int c = 0; c < sqlite3_column_count(rows); ++c) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(rows, c));
                values.push_back(text ? std::optional<std::string>(text) : std::nullopt);
                marks += (c ? ", $" : "$") + std::to_string(c + 1);
            }
            exec("INSERT INTO " + table + " VALUES (" + marks + ")", values);
        }
        sqlite3_finalize(rows);
        if (table != "schema_version")
            exec("SELECT setval('" + table + "_id_seq', (SELECT max(id) FROM " + table + "))");
    }
    sqlite3_close(db);
    PQfinish(pg);
    return location;
}

// A record written by the first version's station (tests/data, see its
// README) is brought up to date in place, and so is one that the first form
// of the upgrade already brought to version 2. Every name that may be on a
// module stays bound to it; numbers held then stay held; a name that two
// printers were given (version 1 handed out given-back numbers) stays with
// one of them.
TEST_P(RecordOn, ARecordOfTheFirstVersionIsBroughtUpToDate)
{
    for (const bool upgradedBefore : {false, true}) {
        SCOPED_TRACE(upgradedBefore ? "upgraded by the first form of the step" : "version 1");
        const std::string location = upgradedBefore
                                         ? OldRecord(*this, "records-v1-upgraded.sqlite", kVersion2Tables)
                                         : OldRecord(*this, "records-v1.sqlite", kVersion1Tables);
        ASSERT_FALSE(location.empty());
        std::unique_ptr<CRecord> rec = OpenOk(location);
        ASSERT_TRUE(rec);
        std::string error;
        std::vector<VisitEntry> all;
        ASSERT_TRUE(rec->List("", &all, &error)) << error;
        std::vector<std::string> seen;
        for (const VisitEntry& e : all)
            seen.push_back(e.visit.address + " " + ResultName(e.visit.result) + " " + e.visit.name + " " + e.state);
        std::vector<std::string> expected = {
            "001901990001 named N-00001 named", "001901990002 failed N-00002 ",
            "001901990003 named N-00002 named", "0019019A0001 named PRN-100001 named",
            "0019019A0002 named PRN-100001 ",   "0019019B0001 sent N-00003 sent",
            "0019019B0002 sent N-00003 ",       "0019019B0004 sent N-00004 sent",
            "0019019D0001 sent N-00005 ",       "0019019D0002 named N-00005 named",
            "0019019D0001 named N-00006 named", "0019019D0003 sent N-00007 sent",
            "0019019D0004 sent N-00007 ",       "0019019D0005 sent M-00001 sent"};
        // Number 3 was bound to the killed station's claim by then.
        if (upgradedBefore)
            expected[5] = "0019019B0001 sent N-00003 ";
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(all[0].time.size(), 24u) << all[0].time;
        EXPECT_NE(all[5].visit.reason.find("SIGINT"), std::string::npos);
        for (const VisitEntry& e : all)
            EXPECT_EQ(e.visit.radio + e.visit.nameHeard, "") << "not checked over the air";

        // The numbers held then stay held, the killed station's claim and
        // the names of lost answers and signals among them; known printers
        // keep their names; the second holder of PRN-100001 gets a name of
        // its own.
        const ClaimResult next = ClaimOk(*rec, "0019019C0001", "N-");
        EXPECT_EQ(next.binding.number, 8);
        EXPECT_EQ(ClaimOk(*rec, "0019019C0002", "M-").binding.number, 2);
        for (const auto& [address, name, state] :
             {std::tuple{"001901990003", "N-00002", State::Named}, std::tuple{"0019019B0004", "N-00004", State::Sent},
              std::tuple{"0019019D0001", "N-00006", State::Named}, std::tuple{"0019019D0002", "N-00005", State::Named},
              std::tuple{"0019019D0003", "N-00007", State::Sent}, std::tuple{"0019019D0005", "M-00001", State::Sent}}) {
            const ClaimResult known = ClaimOk(*rec, address, "N-");
            EXPECT_FALSE(known.binding.isNew) << address;
            EXPECT_EQ(known.binding.name, name) << address;
            EXPECT_EQ(known.binding.state, state) << address;
        }
        const ClaimResult twice = rec->Claim("0019019A0002", Names("PRN-1"), "st2");
        ASSERT_EQ(twice.kind, ClaimResult::Kind::Ok) << twice.error;
        EXPECT_TRUE(twice.binding.isNew);
        EXPECT_EQ(twice.binding.name, "PRN-100002");
        // The visits now hold a radio check too.
        Visit heard;
        heard.address = "0019019C0001";
        heard.station = "st2";
        heard.result = Result::Named;
        heard.nameId = next.binding.id;
        heard.radio = "not-heard";
        ASSERT_TRUE(rec->AddVisit(heard, State::Named, &error)) << error;
        ASSERT_TRUE(rec->History("0019019C0001", 10, &all, &error)) << error;
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].visit.radio, "not-heard");
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, RecordOn, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST(RecordOpen, LocationsThatCannotBeUsed)
{
    EXPECT_EQ(Open("mysql://host/db").kind, OpenResult::Kind::BadLocation);
    EXPECT_EQ(Open("sqlite:").kind, OpenResult::Kind::BadLocation);
    OpenResult typo = Open("records.sqlite");
    EXPECT_EQ(typo.kind, OpenResult::Kind::BadLocation);
    EXPECT_NE(typo.error.find("did you mean 'sqlite:records.sqlite'"), std::string::npos) << typo.error;
    typo = Open("postgresql//line:s3cret@dbhost/printers");
    EXPECT_NE(typo.error.find("postgresql://"), std::string::npos) << typo.error;
    EXPECT_EQ(typo.error.find("s3cret"), std::string::npos) << typo.error;

    TempDir dir;
    OpenResult r = Open("sqlite:" + dir.Path() + "/no-such-folder/r.sqlite", Access::Create);
    EXPECT_EQ(r.kind, OpenResult::Kind::Unavailable);
    EXPECT_NE(r.error.find("no-such-folder"), std::string::npos) << r.error;

    // A path that names no file is a typing error, not a new record, unless
    // a new one is asked for.
    const std::string path = dir.Path() + "/r.sqlite";
    r = Open("sqlite:" + path);
    EXPECT_EQ(r.kind, OpenResult::Kind::Missing);
    EXPECT_NE(r.error.find(path), std::string::npos) << r.error;
    struct stat st {};
    EXPECT_NE(::stat(path.c_str(), &st), 0) << "no file was made";
    ASSERT_EQ(Open("sqlite:" + path, Access::Create).kind, OpenResult::Kind::Ok);
    ASSERT_EQ(Open("sqlite:" + path).kind, OpenResult::Kind::Ok);
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    r = Open("sqlite:" + path);
    EXPECT_EQ(r.kind, OpenResult::Kind::Unavailable);
    EXPECT_NE(r.error.find("read-only"), std::string::npos) << r.error;
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

    // A schema newer than this program knows is left alone.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO schema_version VALUES (99)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    r = Open("sqlite:" + path);
    EXPECT_EQ(r.kind, OpenResult::Kind::Unavailable);
    EXPECT_NE(r.error.find("newer"), std::string::npos) << r.error;

    r = Open("postgresql://vendrill@/postgres?host=" + dir.Path() + "&connect_timeout=2");
    EXPECT_EQ(r.kind, OpenResult::Kind::Unavailable);
    EXPECT_NE(r.error.find("cannot reach"), std::string::npos) << r.error;
    EXPECT_EQ(r.error.find('\n'), std::string::npos) << "libpq's hint joins its line: " << r.error;

    // Read only: nothing is made, a file nobody may write to is read.
    r = Open("sqlite:" + dir.Path() + "/typo.sqlite", Access::ReadOnly);
    EXPECT_EQ(r.kind, OpenResult::Kind::Unavailable);
    EXPECT_NE(r.error.find("there is no record at " + dir.Path() + "/typo.sqlite"), std::string::npos) << r.error;
    EXPECT_NE(::stat((dir.Path() + "/typo.sqlite").c_str(), &st), 0);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(Open("sqlite:" + path, Access::Create).kind, OpenResult::Kind::Ok);
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    EXPECT_EQ(Open("sqlite:" + path, Access::ReadOnly).kind, OpenResult::Kind::Ok);

    // No password leaves the record, wherever libpq or the user put it.
    // Mistyped schemes, an '@' or '/' in the password (libpq would take its
    // tail for the host or port), a percent-encoded key.
    for (const std::string& url : {std::string("postgresql://line:Sekr3t@[::1/printers"),
                                   std::string("postgresql://line:Sek%zzret@dbhost/printers"),
                                   std::string("mysql://line:Sekr3t@dbhost/printers"),
                                   std::string("postgresql:/line:Sekr3t@dbhost/printers"),
                                   std::string("postgresql//line:Sekr3t@dbhost/printers"),
                                   std::string("postgresql:line:Sekr3t@dbhost/printers"),
                                   std::string("postgresql://line:Sek@r3t@dbhost/printers"),
                                   std::string("postgresql://line:Sek/r3t@dbhost/printers"),
                                   std::string("postgresql://line@dbhost/printers?pass%77ord=Sekr3t&colour=red")}) {
        r = Open(url);
        EXPECT_EQ(r.kind, OpenResult::Kind::BadLocation) << url;
        for (const char* part : {"Sekr3t", "r3t", "Sek%zz"})
            EXPECT_EQ(r.error.find(part), std::string::npos) << r.error;
    }
    EXPECT_EQ(Redacted("postgresql://line:pw@host/db and postgres://u:p%40ss@h:5/d?password=x&sslmode=off"),
              "postgresql://line:***@host/db and postgres://u:***@h:5/d?password=***&sslmode=off");
    EXPECT_EQ(Redacted("postgresql:/u:pw@h/d 'postgresql//u:p@s/s@h' postgresql:u:pw@h x?pass%77ord=pw&a=b"),
              "postgresql:/u:***@h/d 'postgresql//u:***@h' postgresql:***@h x?pass%77ord=***&a=b");
    EXPECT_EQ(Redacted("host=h password = 'a b' user=u PASSWORD=c"), "host=h password = *** user=u PASSWORD=***");
    EXPECT_EQ(Redacted("token \"Sekr3t-pw\" refused", {"Sekr3t-pw"}), "token \"***\" refused");
}

// Visits a reader opened read only counts, as the user nobody (root reads
// and writes any folder); -1 when it cannot open the record.
int CountAsNobody(const std::string& location)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return -2;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        int count = -1;
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            OpenResult r = Open(location, Access::ReadOnly);
            std::vector<VisitEntry> all;
            std::string error;
            if (r.record && r.record->List("", &all, &error))
                count = static_cast<int>(all.size());
        }
        (void)!::write(pipeFds[1], &count, sizeof count);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    int count = -2;
    if (::read(pipeFds[0], &count, sizeof count) != sizeof count)
        count = -2;
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return count;
}

TEST(RecordOpen, ReadOnlyShowsEveryCommitAndLeavesNoFileBeside)
{
    TempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const std::string path = dir.Path() + "/line.sqlite", location = "sqlite:" + path;
    std::string error;
    Visit v;
    v.address = "AAAAAAAAAAAA";
    v.station = "st1";
    {
        std::unique_ptr<CRecord> writer = Open(location, Access::Create).record;
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->AddVisit(v, std::nullopt, &error)) << error;
    }
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    const auto beside = [&] {
        std::set<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
            files.insert(e.path().filename());
        return files;
    };
    // A record closed cleanly is read without a file made beside it.
    OpenResult follower = Open(location, Access::ReadOnly);
    ASSERT_TRUE(follower.record) << follower.error;
    std::vector<VisitEntry> all;
    ASSERT_TRUE(follower.record->List("", &all, &error)) << error;
    EXPECT_EQ(all.size(), 1u);
    EXPECT_EQ(beside(), std::set<std::string>{"line.sqlite"});
    ASSERT_TRUE(follower.record->Watch(&error)) << error;

    // A station writes while it stays open: its commits sit in the -wal,
    // and nobody may make the shared-memory file in this folder.
    std::unique_ptr<CRecord> writer = Open(location).record;
    ASSERT_TRUE(writer);
    for (int k = 0; k < 4; ++k)
        ASSERT_TRUE(writer->AddVisit(v, std::nullopt, &error)) << error;
    EXPECT_EQ(CountAsNobody(location), 5);
    const std::string shm = path + "-shm";
    ASSERT_EQ(::chmod(shm.c_str(), 0600), 0);  // a station of another user
    EXPECT_EQ(CountAsNobody(location), 5);
    ASSERT_EQ(::rename(shm.c_str(), (shm + ".away").c_str()), 0);  // a copied folder, a lost -shm
    EXPECT_EQ(CountAsNobody(location), 5);
    ASSERT_EQ(::rename((shm + ".away").c_str(), shm.c_str()), 0);

    // A record whose schema is still in the -wal of the station that made it.
    {
        const std::string fresh = dir.Path() + "/fresh.sqlite";
        std::unique_ptr<CRecord> maker = Open("sqlite:" + fresh, Access::Create).record;
        ASSERT_TRUE(maker);
        ASSERT_TRUE(maker->AddVisit(v, std::nullopt, &error)) << error;
        ASSERT_EQ(::rename((fresh + "-shm").c_str(), (fresh + "-shm.away").c_str()), 0);
        EXPECT_EQ(CountAsNobody("sqlite:" + fresh), 1);
        ASSERT_EQ(::rename((fresh + "-shm.away").c_str(), (fresh + "-shm").c_str()), 0);
    }

    // The reader of the closed record follows the station all the same.
    EXPECT_EQ(follower.record->WaitForChange(10000, &error), Change::Changed) << error;
    ASSERT_TRUE(follower.record->List("", &all, &error)) << error;
    EXPECT_EQ(all.size(), 5u);
    EXPECT_NE(follower.record->HowRead(), "");
}

TEST(RecordOpen, StationsStartingTogetherOnANewFileAllGetIn)
{
    for (int round = 0; round < 5; ++round) {
        TempDir dir;
        const std::string location = "sqlite:" + dir.Path() + "/new.sqlite";
        std::string errors[6];
        std::vector<std::thread> stations;
        for (std::string& error : errors)
            stations.emplace_back([&location, &error] { error = Open(location, Access::Create).error; });
        for (std::thread& t : stations)
            t.join();
        for (const std::string& error : errors)
            EXPECT_EQ(error, "");
    }
}

// A run numbers its names within the width of its first suffix, and within
// what the module takes.
TEST(RecordNames, ARunKeepsTheWidthOfItsFirstSuffix)
{
    const struct {
        std::size_t width;
        long long number;
        const char* suffix;  // "" when the number no longer fits
    } cases[] = {
        {5, 1, "00001"}, {5, 42, "00042"}, {4, 501, "0501"}, {4, 9999, "9999"}, {4, 10000, ""},
        {1, 9, "9"},     {1, 10, ""},      {1, 0, "0"},      {5, 99999, "99999"}, {5, 100000, ""}, {5, -1, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NameOf({"P-", 1, c.width, 59}, c.number), c.suffix[0] ? std::string("P-") + c.suffix : "")
            << c.width << " " << c.number;
    EXPECT_EQ(NameOf({std::string(54, 'N'), 1, 5, 59}, 1), std::string(54, 'N') + "00001");
    EXPECT_EQ(NameOf({std::string(55, 'N'), 1, 5, 59}, 1), "") << "60 bytes are more than the module takes";
}

TEST(RecordOpen, DefaultFileAndTimes)
{
    TempDir dir;
    const char* old = std::getenv("XDG_DATA_HOME");
    const std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", (dir.Path() + "/data").c_str(), 1);
    EXPECT_EQ(DefaultSqlitePath(), dir.Path() + "/data/vendrill/records.sqlite");
    EXPECT_EQ(Open("").kind, OpenResult::Kind::Ok) << "the folder is made on first use";
    struct stat st {};
    EXPECT_EQ(::stat((dir.Path() + "/data/vendrill/records.sqlite").c_str(), &st), 0);
    if (old)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");

    EXPECT_EQ(SinceText("2026-03-04"), "2026-03-04T00:00:00.000Z");
    EXPECT_EQ(SinceText("2024-02-29"), "2024-02-29T00:00:00.000Z");
    EXPECT_FALSE(SinceText("2026-02-29"));
    EXPECT_FALSE(SinceText("2026-13-45"));
    EXPECT_FALSE(SinceText("2026-03-04T24:00"));
    EXPECT_EQ(SinceText("2026-03-04 05:06"), "2026-03-04T05:06:00.000Z");
    EXPECT_EQ(SinceText("2026-03-04T05:06:07Z"), "2026-03-04T05:06:07.000Z");
    EXPECT_FALSE(SinceText("yesterday"));
    EXPECT_FALSE(SinceText("2026-3-4"));
    EXPECT_EQ(NowText().size(), 24u);
}
