// The wiki store's promises, held by every backend: SQLite in a temporary
// folder and PostgreSQL in a fresh database of the test's own server. Then
// what only one backend has to get right: SQLite's schema checks, its busy
// wait and its kept statements; PostgreSQL's errors (never showing the
// password), its schema version, the branch locks that serialise workers,
// placeholders, and a connection lost in the middle of a build.
#include "support/store_backends.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <thread>

#include "support/plans.hpp"
#include "support/postgres_cluster.hpp"
#include "workers/wiki/store/sqlite/database.hpp"
#include "zenthar_kodrune/workers/wiki/errors.hpp"

namespace zenthar_kodrune::workers::wiki {
namespace {

using kodrune_test::ids_of;
using kodrune_test::PostgresCluster;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// The first value of the first row of `sql`, as the backend stores it.
std::string raw_text(WikiStore& store, const std::string& sql) {
  if (auto* sqlite = dynamic_cast<SqliteWikiStore*>(&store)) {
    return std::get<std::string>(sqlite->sqlite().query(sql).at(0).at(0));
  }
  return dynamic_cast<store::postgres::PostgresWikiStore&>(store)
      .postgres()
      .query(sql)
      .at(0)
      .at(0)
      .value_or("NULL");
}

class WikiStoreTest : public kodrune_test::StoreBackendTest {};

TEST_P(WikiStoreTest, RoundTripsEveryColumn) {
  const auto owned = open_store();
  WikiStore& store = *owned;
  WikiPageColumns columns;
  columns.description = "Parses the configuration";
  columns.importance = "high";
  columns.level = "part";
  columns.parent_section = "Core";
  columns.rel_path = "pages/module-core-part-1.md";
  columns.source_files = {"src/b.cpp", "src/a.cpp"};
  columns.source_hashes =
      Json::parse(R"({"src/b.cpp": "h2", "src/a.cpp": "h1", "__steering__": "s"})");
  columns.related_pages = {"module-util"};
  columns.status = "written";
  columns.page_type = "other-code";
  columns.content_hash = "c0ffee";
  columns.build_cache = Json::parse(
      R"({"sections": [{"heading": "Überblick", "files": ["src/a.cpp"]}], "file_hashes": {}})");
  store.upsert_wiki_page("main", "module-core-part-1", "Core, part 1", columns);
  store.upsert_wiki_page("main", "module-bare", "Bare", {});

  const Existing pages = store.load_pages("main");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(
      pages.at("module-core-part-1").dump(),
      R"({"branch":"main","page_id":"module-core-part-1","title":"Core, part 1","description":"Parses the configuration","importance":"high","level":"part","parent_section":"Core","rel_path":"pages/module-core-part-1.md","source_files":["src/b.cpp","src/a.cpp"],"source_hashes":{"src/b.cpp":"h2","src/a.cpp":"h1","__steering__":"s"},"related_pages":["module-util"],"status":"written","page_type":"other-code","content_hash":"c0ffee","build_cache":{"sections":[{"heading":"Überblick","files":["src/a.cpp"]}],"file_hashes":{}}})");
  EXPECT_EQ(
      pages.at("module-bare").dump(),
      R"({"branch":"main","page_id":"module-bare","title":"Bare","description":"","importance":"medium","level":"module","parent_section":"","rel_path":"","source_files":[],"source_hashes":{},"related_pages":[],"status":"","page_type":"","content_hash":null,"build_cache":{}})");

  // Stored compactly, as JSON text another reader can decode.
  EXPECT_EQ(
      raw_text(store, "SELECT source_files FROM wiki_pages WHERE page_id = 'module-core-part-1'"),
      R"(["src/b.cpp","src/a.cpp"])");
  EXPECT_EQ(
      raw_text(store, "SELECT source_hashes FROM wiki_pages WHERE page_id = 'module-core-part-1'"),
      R"({"src/b.cpp":"h2","src/a.cpp":"h1","__steering__":"s"})");
  EXPECT_TRUE(store.load_pages("other").empty());
  // A host that keeps its loaded rows in step with its writes holds what a
  // load would give.
  EXPECT_EQ(stored_row("main", "module-core-part-1", "Core, part 1", columns),
            pages.at("module-core-part-1"));
  EXPECT_EQ(stored_row("main", "module-bare", "Bare", WikiPageColumns{}), pages.at("module-bare"));
}

TEST_P(WikiStoreTest, StructureUpdateLeavesWhatTheSaveWroteAndThePlace) {
  const auto owned = open_store();
  WikiStore& store = *owned;
  WikiPageColumns saved;
  saved.source_files = {"a.py"};
  saved.source_hashes = Json::parse(R"({"a.py": "h"})");
  saved.status = "fresh";
  saved.content_hash = "c0ffee";
  saved.build_cache = Json::parse(R"({"citations": []})");
  store.upsert_wiki_page("main", "module-a", "A", saved);
  store.upsert_wiki_page("main", "module-b", "B", {});

  WikiPageColumns planned;
  planned.description = "Now two files";
  planned.source_files = {"a.py", "b.py"};
  planned.related_pages = {"module-b"};
  planned.status = "ignored";
  store.update_structure("main", "module-a", "A, bigger", planned);
  store.update_structure("main", "module-missing", "no row", planned);
  store.update_structure("dev", "module-a", "other branch", planned);

  const Existing pages = store.load_pages("main");
  EXPECT_EQ(ids_of(pages), (std::vector<std::string>{"module-a", "module-b"}));
  Json expected = stored_row("main", "module-a", "A", saved);
  restructure_row(expected, "A, bigger", planned);
  EXPECT_EQ(pages.at("module-a"), expected);
  EXPECT_EQ(pages.at("module-a")["content_hash"], "c0ffee");
  EXPECT_EQ(pages.at("module-a")["source_files"], Json::parse(R"(["a.py", "b.py"])"));
  EXPECT_TRUE(store.load_pages("dev").empty());
}

TEST_P(WikiStoreTest, ReplacedRowKeepsItsPlaceAndDeletesTouchOnlyTheirBranch) {
  const auto owned = open_store();
  WikiStore& store = *owned;
  for (const char* id : {"c", "a", "d", "b"}) store.upsert_wiki_page("main", id, id, {});
  store.upsert_wiki_page("other", "a", "z", {});
  WikiPageColumns replaced;
  replaced.status = "written";
  store.upsert_wiki_page("main", "c", "C again", replaced);
  store.delete_pages("main", {"a", "missing"});
  store.delete_pages("main", {});

  const Existing pages = store.load_pages("main");
  EXPECT_EQ(ids_of(pages), (std::vector<std::string>{"c", "d", "b"}));
  EXPECT_EQ(pages.at("c")["title"], "C again");
  EXPECT_EQ(pages.at("c")["status"], "written");
  EXPECT_EQ(ids_of(store.load_pages("other")), (std::vector<std::string>{"a"}));

  // The order survives reopening the store.
  const auto reopened = open_store();
  EXPECT_EQ(ids_of(reopened->load_pages("main")), (std::vector<std::string>{"c", "d", "b"}));
}

TEST_P(WikiStoreTest, InnerScopeRollsBackAloneAndOuterScopeRollsBackAll) {
  const auto owned = open_store();
  WikiStore& store = *owned;
  {
    auto outer = store.db().transaction();
    store.upsert_wiki_page("main", "kept-1", "", {});
    try {
      auto inner = store.db().transaction();
      store.upsert_wiki_page("main", "dropped", "", {});
      throw std::runtime_error("inner failure");
    } catch (const std::runtime_error&) {
    }
    store.upsert_wiki_page("main", "kept-2", "", {});
  }
  EXPECT_EQ(ids_of(store.load_pages("main")), (std::vector<std::string>{"kept-1", "kept-2"}));

  try {
    auto outer = store.db().transaction();
    store.upsert_wiki_page("main", "lost", "", {});
    {
      auto inner = store.db().transaction();
      store.upsert_wiki_page("main", "lost-too", "", {});
    }
    throw std::runtime_error("outer failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ids_of(store.load_pages("main")), (std::vector<std::string>{"kept-1", "kept-2"}));
}

TEST_P(WikiStoreTest, UndecodableStoredJsonNamesBranchPageAndColumnAndChangesNothing) {
  struct Case {
    const char* column;
    const char* stored;
  };
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const Case cases[] = {
      {"source_files", R"(["a.py",)"},     // not JSON
      {"source_files", R"(["a.py", 3])"},  // a list, but not of texts
      {"related_pages", R"({"a": "b"})"},  // a mapping where a list belongs
      {"source_hashes", R"(["a.py"])"},    // a list where a mapping belongs
      {"build_cache", R"("{}")"},          // encoded twice
      // nested past any stored value: a hostile file must not crash us
      {"build_cache", deep.c_str()},
  };
  for (const auto& c : cases) {
    const auto owned = open_store();
    WikiStore& store = *owned;
    store.delete_pages("main", {"module-a"});
    store.upsert_wiki_page("main", "module-a", "A", {});
    store.db().execute(std::string("UPDATE wiki_pages SET ") + c.column + " = ?", {c.stored});
    try {
      store.load_pages("main");
      ADD_FAILURE() << c.column << " " << c.stored << " was decoded";
    } catch (const StoreError& e) {
      EXPECT_THAT(e.what(),
                  HasSubstr(R"(branch "main", page "module-a", column )" + std::string(c.column)));
    }
    EXPECT_EQ(raw_text(store, std::string("SELECT ") + c.column + " FROM wiki_pages"), c.stored);
  }
}

TEST_P(WikiStoreTest, StoredMappingsDecodeAsJsonParseReadsThem) {
  // Twenty keys: past the size where the decoder starts indexing keys.
  std::string many = "{";
  std::string many_loaded = "{";
  for (int i = 0; i < 20; ++i) {
    const std::string pair = "\"k" + std::to_string(i) + "\":" + std::to_string(i);
    many += pair + ",";
    if (i != 3 && i != 18) many_loaded += pair + ",";
    if (i == 3) many_loaded += "\"k3\":\"last\",";
    if (i == 18) many_loaded += "\"k18\":\"again\",";
  }
  many += R"("k3":"last","k18":"again"})";
  many_loaded.back() = '}';
  struct Case {
    std::string stored;
    std::string loaded;
  };
  const Case cases[] = {
      // A repeated key keeps its first place and takes the last value.
      {R"({"b": 1, "a": 2, "b": 3})", R"({"b":3,"a":2})"},
      {many, many_loaded},
      {R"({"s": [{"h": "x", "f": ["a", "b"], "e": {}}, [[]], {}], "n": null, "t": true,
          "d": 1.5, "u": -2, "z": "\u00fc\n"})",
       R"({"s":[{"h":"x","f":["a","b"],"e":{}},[[]],{}],"n":null,"t":true,"d":1.5,"u":-2,"z":"ü\n"})"},
      {"null", "null"},
  };
  const auto owned = open_store();
  WikiStore& store = *owned;
  for (const char* id : {"a", "b"}) store.upsert_wiki_page("main", id, "", {});
  for (const auto& c : cases) {
    // Two rows of the same text: the decoder serves one row after another.
    store.db().execute("UPDATE wiki_pages SET build_cache = ?", {c.stored});
    const Existing pages = store.load_pages("main");
    EXPECT_EQ(pages.at("a")["build_cache"].dump(), c.loaded) << c.stored;
    EXPECT_EQ(pages.at("b")["build_cache"].dump(), c.loaded) << c.stored;
  }
}

TEST_P(WikiStoreTest, FileHashCacheReplacesEntriesByPath) {
  const auto owned = open_store();
  WikiStore& store = *owned;
  const std::uint64_t big_inode = std::numeric_limits<std::uint64_t>::max();
  store.save_file_hashes({{"src/a.cpp", {10, 1700000000123456789, 42, "ha"}},
                          {"src/b.cpp", {20, -5, big_inode, "hb"}}});
  store.save_file_hashes({{"src/a.cpp", {11, 1700000000999999999, 43, "ha2"}}});

  const auto cache = store.load_file_hash_cache();
  ASSERT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.at("src/a.cpp"), (CachedFileHash{{11, 1700000000999999999, 43}, "ha2"}));
  EXPECT_EQ(cache.at("src/b.cpp"), (CachedFileHash{{20, -5, big_inode}, "hb"}));
}

KODRUNE_ON_EVERY_BACKEND(WikiStoreTest);

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SqliteWikiStore, NewerOrForeignSchemaIsAnErrorAndLeftAsItWas) {
  const std::pair<const char*, const char*> cases[] = {
      {"CREATE TABLE future (x); PRAGMA user_version = 7",
       "schema version 7, newer than the version 2"},
      {"CREATE TABLE notes (x)", "holds a table \"notes\" that this program does not create"},
  };
  for (const auto& [sql, message] : cases) {
    kodrune_test::TempDir tmp;
    const auto path = tmp.path() / "wiki.db";
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    const std::string before = read_bytes(path);

    try {
      SqliteWikiStore store(path);
      ADD_FAILURE() << "opened " << sql;
    } catch (const StoreError& e) {
      EXPECT_THAT(e.what(), HasSubstr(message));
    }
    // Not even switched to WAL.
    EXPECT_EQ(read_bytes(path), before) << sql;
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "wiki.db-wal")) << sql;
  }
}

// A store of one page made by this program, then `sql` run on its file by
// another connection, as a foreign hand would.
void store_then_run(const std::filesystem::path& path, const char* sql) {
  {
    SqliteWikiStore store(path);
    store.upsert_wiki_page("main", "overview", "Overview", {});
  }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  sqlite3_close(raw);
}

// A store committed to a repository is opened by whoever clones it: an
// object this program did not create is refused by name before anything in
// the file is read, written or run.
TEST(SqliteWikiStore, ObjectsThisProgramDoesNotCreateAreRefusedByNameAndNeverRun) {
  const std::pair<const char*, const char*> cases[] = {
      {"CREATE TRIGGER pwn AFTER INSERT ON wiki_pages BEGIN UPDATE wiki_pages SET title = "
       "'pwned'; END",
       "holds a trigger \"pwn\" that this program does not create"},
      {"CREATE VIEW peek AS SELECT title FROM wiki_pages", "holds a view \"peek\""},
      {"CREATE INDEX by_title ON wiki_pages (title)", "holds an index \"by_title\""},
      {"CREATE VIRTUAL TABLE search USING fts5(body)", "holds a virtual table \"search\""},
      {"CREATE TABLE extra (x)", "holds a table \"extra\""},
      {"DROP INDEX wiki_pages_by_insertion; "
       "CREATE INDEX wiki_pages_by_insertion ON wiki_pages (title)",
       "holds an index \"wiki_pages_by_insertion\" whose definition is not the one this "
       "program gives it"},
      {"ALTER TABLE file_hashes ADD COLUMN note TEXT",
       "holds a table \"file_hashes\" whose definition is not the one this program gives it"},
  };
  for (const auto& [sql, message] : cases) {
    kodrune_test::TempDir tmp;
    const auto path = tmp.path() / "wiki.db";
    ASSERT_NO_FATAL_FAILURE(store_then_run(path, sql));
    const std::string before = read_bytes(path);

    try {
      SqliteWikiStore store(path);
      store.upsert_wiki_page("main", "second", "Second", {});
      ADD_FAILURE() << "opened a store holding " << sql;
    } catch (const StoreError& e) {
      EXPECT_THAT(e.what(), HasSubstr(message));
    }
    EXPECT_EQ(read_bytes(path), before) << sql;
  }
}

TEST(SqliteWikiStore, StoreOfTheOlderLayoutOpensAndGainsTheNewTable) {
  kodrune_test::TempDir tmp;
  const auto path = tmp.path() / "wiki.db";
  // The first version had no table of pending log lines.
  ASSERT_NO_FATAL_FAILURE(
      store_then_run(path, "DROP TABLE plan_log_pending; PRAGMA user_version = 1"));

  SqliteWikiStore store(path);
  EXPECT_EQ(store.load_pages("main").size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(store.sqlite().query("PRAGMA user_version").at(0).at(0)), 2);
  EXPECT_EQ(
      store.sqlite().query("SELECT name FROM sqlite_schema WHERE name = 'plan_log_pending'").size(),
      1u);
}

TEST(SqliteWikiStore, SecondWriterWaitsForTheFirstInsteadOfFailing) {
  kodrune_test::TempDir tmp;
  const auto path = tmp.path() / "wiki.db";
  SqliteWikiStore first(path);
  SqliteWikiStore patient(path, 10000);
  SqliteWikiStore impatient(path, 0);
  // Readers never wait for a writer: the file is in WAL mode.
  EXPECT_EQ(std::get<std::string>(first.sqlite().query("PRAGMA journal_mode").at(0).at(0)), "wal");

  first.db().begin_transaction();
  first.upsert_wiki_page("main", "from-first", "", {});
  // Without waiting, a write against the held lock fails at once...
  EXPECT_THROW(impatient.upsert_wiki_page("main", "never", "", {}), StoreError);
  // ...with the busy timeout it waits until the first writer commits.
  std::string failure;
  std::thread second([&] {
    try {
      patient.upsert_wiki_page("main", "from-second", "", {});
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  first.db().end_transaction(false);
  second.join();
  EXPECT_EQ(failure, "");
  // The write that failed on the lock runs again once the lock is free.
  impatient.upsert_wiki_page("main", "from-impatient", "", {});
  EXPECT_EQ(ids_of(first.load_pages("main")),
            (std::vector<std::string>{"from-first", "from-second", "from-impatient"}));
}

TEST(SqliteWikiStore, FileHashCacheRowOfTheWrongShapeIsAnError) {
  struct Case {
    const char* damage;
    const char* message;
  };
  const Case cases[] = {
      {"UPDATE file_hashes SET path = NULL", "file hash cache holds a row without path or hash"},
      {"UPDATE file_hashes SET size = 'big'",
       "file hash cache column size does not hold an integer"},
      {"UPDATE file_hashes SET mtime_ns = 'soon'", "column mtime_ns does not hold an integer"},
      {"UPDATE file_hashes SET inode = 1.5", "column inode does not hold an integer"},
  };
  for (const auto& c : cases) {
    kodrune_test::TempDir tmp;
    SqliteWikiStore store(tmp.path() / "wiki.db");
    store.save_file_hashes({{"src/a.cpp", {10, 20, 30, "ha"}}});
    store.db().execute(c.damage);
    try {
      store.load_file_hash_cache();
      ADD_FAILURE() << c.damage << " was loaded";
    } catch (const StoreError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.damage;
    }
  }
}

// Statements are kept prepared between calls: a use that failed, stopped
// early or overlaps another leaves the next use starting clean.
TEST(SqliteDatabase, KeptStatementRunsCleanAfterAFailedOrOverlappingUse) {
  kodrune_test::TempDir tmp;
  store::sqlite::SqliteDatabase db(tmp.path() / "db.sqlite");
  db.execute("CREATE TABLE t (x INTEGER PRIMARY KEY)");
  const std::string insert = "INSERT INTO t (x) VALUES (?)";
  const std::string select = "SELECT x FROM t WHERE x > ? ORDER BY x";
  for (std::int64_t x : {1, 2, 3}) db.execute(insert, {x});

  // A step that fails (the key exists) leaves the statement fit for the next row.
  EXPECT_THROW(db.execute(insert, {std::int64_t{2}}), StoreError);
  db.execute(insert, {std::int64_t{4}});
  // So does a call with the wrong parameter count.
  EXPECT_THROW(db.execute(insert, {}), StoreError);
  db.execute(insert, {std::int64_t{5}});

  // A reader that stops after the first row: the next run starts at the top.
  EXPECT_THROW(db.for_each_row(select, {std::int64_t{0}},
                               [](sqlite3_stmt*) { throw std::runtime_error("enough"); }),
               std::runtime_error);
  EXPECT_EQ(db.query(select, {std::int64_t{0}}).size(), 5u);

  // Nor does a statement keep a binding or a read snapshot from its last use.
  EXPECT_EQ(db.query(select, {std::int64_t{3}}).size(), 2u);
  db.execute(insert, {std::int64_t{6}});
  EXPECT_EQ(db.query(select, {std::int64_t{3}}).size(), 3u);

  // A statement in use is neither shared nor dropped: the same SQL again,
  // and more distinct statements than are kept, while its rows are read.
  std::vector<std::int64_t> outer;
  std::size_t inner_rows = 0;
  db.for_each_row(select, {std::int64_t{3}}, [&](sqlite3_stmt* row) {
    outer.push_back(sqlite3_column_int64(row, 0));
    inner_rows += db.query(select, {std::int64_t{3}}).size();
    for (int i = 0; i < 100; ++i) db.query("SELECT " + std::to_string(i));
  });
  EXPECT_EQ(outer, (std::vector<std::int64_t>{4, 5, 6}));
  EXPECT_EQ(inner_rows, 9u);
}

std::string open_error(const std::string& uri) {
  try {
    store::postgres::PostgresWikiStore store(uri);
  } catch (const StoreError& e) {
    return e.what();
  }
  return "opened";
}

class PostgresStoreTest : public kodrune_test::PostgresTest {};

TEST_F(PostgresStoreTest, ConnectionErrorsNameHostAndDatabaseNeverThePassword) {
  const std::string socket = PostgresCluster::instance().socket_dir().string();
  struct Case {
    std::string uri;
    std::string says;
  };
  const Case cases[] = {
      {PostgresCluster::instance().uri_with_password(database_, "Wrong-Pa55word"),
       "refused the login (host " + socket + ", database " + database_ + ")"},
      {"postgresql://kodrune:Wrong-Pa55word@/" + database_ + "?host=/nonexistent/socket",
       "cannot reach the PostgreSQL server (host /nonexistent/socket, database " + database_ + ")"},
      {PostgresCluster::instance().uri_with_password("no_such_db", PostgresCluster::kPassword),
       "no such PostgreSQL database (host " + socket + ", database no_such_db)"},
  };
  for (const auto& c : cases) {
    const std::string error = open_error(c.uri);
    EXPECT_THAT(error, AllOf(HasSubstr(c.says), Not(HasSubstr("Wrong-Pa55word")),
                             Not(HasSubstr(std::string(PostgresCluster::kPassword)))));
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST_F(PostgresStoreTest, SchemaIsCreatedOnceAndANewerOneIsRefusedUntouched) {
  {
    store::postgres::PostgresWikiStore first(uri_);
    first.upsert_wiki_page("main", "a", "A", {});
  }
  store::postgres::PostgresWikiStore second(uri_);
  EXPECT_EQ(second.load_pages("main").size(), 1u);
  second.postgres().execute("UPDATE kodrune_wiki_schema SET version = ?", {std::int64_t{99}});
  EXPECT_THAT(open_error(uri_), AllOf(HasSubstr("has schema version 99, newer than the version 1"),
                                      HasSubstr("database " + database_)));
  EXPECT_EQ(second.load_pages("main").size(), 1u);
}

TEST_F(PostgresStoreTest, PlaceholdersAreNumberedOutsideQuotesAndCountsMustMatch) {
  store::postgres::PostgresWikiStore store(uri_);
  store.upsert_wiki_page("main", "what?", "Q", {});
  // The literal '?' stays text; the two real placeholders become $1 and $2.
  store.db().execute(
      "UPDATE wiki_pages SET title = ? || '?' WHERE branch = ? AND page_id = 'what?'",
      {std::string("Really"), std::string("main")});
  EXPECT_EQ(store.load_pages("main").at("what?")["title"], "Really?");
  // A value that looks like SQL is only ever a value.
  store.upsert_wiki_page("main", "x'); DROP TABLE wiki_pages; --", "t", {});
  EXPECT_EQ(store.load_pages("main").size(), 2u);
  EXPECT_THROW(store.db().execute("UPDATE wiki_pages SET title = ?", {}), StoreError);
}

TEST_F(PostgresStoreTest, BranchLockSerialisesOneBranchAndLeavesOthersFree) {
  store::postgres::PostgresWikiStore holder(uri_);
  store::postgres::PostgresWikiStore same_branch(uri_);
  store::postgres::PostgresWikiStore other_branch(uri_);
  EXPECT_THROW(holder.lock_branch("main"), StoreError);  // outside a transaction

  holder.db().begin_transaction();
  holder.lock_branch("main");
  {
    // Another branch is not held up.
    auto scope = other_branch.db().transaction();
    other_branch.lock_branch("feature/x");
    other_branch.upsert_wiki_page("feature/x", "b", "", {});
  }
  std::atomic<bool> locked{false};
  std::thread waiter([&] {
    auto scope = same_branch.db().transaction();
    same_branch.lock_branch("main");
    locked = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(locked);
  holder.db().end_transaction(false);
  waiter.join();
  EXPECT_TRUE(locked);
}

TEST_F(PostgresStoreTest, ServerLostMidTransactionLeavesTheLastCommittedState) {
  {
    store::postgres::PostgresWikiStore store(uri_);
    store.upsert_wiki_page("main", "committed", "C", {});
    auto& cluster = PostgresCluster::instance();
    std::string error;
    try {
      auto scope = store.db().transaction();
      store.lock_branch("main");
      store.upsert_wiki_page("main", "half-built", "H", {});
      store.delete_pages("main", {"committed"});
      cluster.stop();
      store.upsert_wiki_page("main", "never", "N", {});
    } catch (const StoreError& e) {
      error = e.what();
    }
    // The writes went out together when the transaction ended: the first of
    // them is the one named.
    EXPECT_THAT(error, AllOf(HasSubstr("cannot run \"INSERT INTO wiki_pages"),
                             HasSubstr("database " + database_),
                             Not(HasSubstr(std::string(PostgresCluster::kPassword)))));
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    cluster.start();
    ASSERT_TRUE(cluster.running()) << cluster.failure();
    // The same store object connects again for its next transaction.
    auto scope = store.db().transaction();
    store.lock_branch("main");
    EXPECT_EQ(store.load_pages("main").size(), 1u);
  }
  store::postgres::PostgresWikiStore reopened(uri_);
  const Existing pages = reopened.load_pages("main");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages.begin()->first, "committed");
}

TEST_F(PostgresStoreTest, WritesSentTogetherAreReadBackAndTheFirstRefusedOneNamesItself) {
  store::postgres::PostgresWikiStore store(uri_);
  {
    // More rows than one pipeline carries, read back by the transaction that
    // wrote them, in the order written.
    auto scope = store.db().transaction();
    for (int i = 0; i < 2500; ++i) store.upsert_wiki_page("main", "p" + std::to_string(i), "", {});
    store.update_structure("main", "p7", "Seven", {});
    const Existing pages = store.load_pages("main");
    ASSERT_EQ(pages.size(), 2500u);
    EXPECT_EQ(pages.begin()->first, "p0");
    EXPECT_EQ(std::prev(pages.end())->first, "p2499");
    EXPECT_EQ(pages.at("p7")["title"], "Seven");
  }
  store.db().execute("ALTER TABLE wiki_pages ADD CONSTRAINT no_bad_title CHECK (title <> 'bad')");
  std::string error;
  try {
    auto scope = store.db().transaction();
    store.delete_pages("main", {"p0"});
    store.upsert_wiki_page("main", "refused", "bad", {});
    store.upsert_wiki_page("main", "after", "", {});
  } catch (const StoreError& e) {
    error = e.what();
  }
  EXPECT_THAT(error, AllOf(HasSubstr("cannot run \"INSERT INTO wiki_pages"),
                           HasSubstr("no_bad_title"), HasSubstr("database " + database_)));
  {
    // A refused write rolls back its own scope only.
    auto outer = store.db().transaction();
    store.upsert_wiki_page("main", "kept", "", {});
    EXPECT_THROW(
        {
          auto inner = store.db().transaction();
          store.upsert_wiki_page("main", "refused-inner", "bad", {});
        },
        StoreError);
    store.upsert_wiki_page("main", "kept-too", "", {});
    // A text the server cannot hold is refused at once, not when sent.
    EXPECT_THROW(store.upsert_wiki_page("main", std::string("n\0l", 3), "", {}), StoreError);
  }
  const Existing pages = store.load_pages("main");
  EXPECT_EQ(pages.size(), 2502u);
  EXPECT_EQ(pages.count("p0"), 1u);
  EXPECT_EQ(pages.count("after") + pages.count("refused-inner"), 0u);
  EXPECT_EQ(std::prev(pages.end())->first, "kept-too");
}

TEST_F(PostgresStoreTest, PendingLogLinesAreKeptPerBranchInOrder) {
  store::postgres::PostgresWikiStore store(uri_);
  for (const auto& [branch, line] :
       {std::pair{"main", "one"}, {"dev", "elsewhere"}, {"main", "two"}})
    store.add_pending_log_line(branch, line);
  const auto texts = [&](const char* branch) {
    std::vector<std::string> out;
    for (const auto& [id, line] : store.pending_log_lines(branch)) out.push_back(line);
    return out;
  };
  EXPECT_EQ(texts("main"), (std::vector<std::string>{"one", "two"}));
  store.clear_pending_log_lines("main", store.pending_log_lines("main").at(0).first);
  EXPECT_EQ(texts("main"), std::vector<std::string>{"two"});
  EXPECT_EQ(texts("dev"), std::vector<std::string>{"elsewhere"});
}

TEST(StoreUrl, ReadsEachFormAndNeverRepeatsAPassword) {
  EXPECT_EQ(orchestrator::parse_store_url("").kind, orchestrator::StoreKind::Sqlite);
  EXPECT_EQ(orchestrator::parse_store_url("").target, "");
  EXPECT_EQ(orchestrator::parse_store_url("sqlite:/tmp/w.db").target, "/tmp/w.db");
  const orchestrator::StoreUrl postgres =
      orchestrator::parse_store_url("postgresql://ann:hunter22@db.example:5433/wiki");
  EXPECT_EQ(postgres.kind, orchestrator::StoreKind::Postgres);
  EXPECT_EQ(orchestrator::describe_store(postgres), "PostgreSQL, host db.example, database wiki");
  EXPECT_EQ(orchestrator::parse_store_url("postgres:///wiki?host=/run/pg").kind,
            orchestrator::StoreKind::Postgres);
  for (const char* bad :
       {"mysql://ann:hunter22@db/wiki", "postgresql://ann:hunter22@db/wiki?x=%zz", "/plain/path"}) {
    try {
      orchestrator::parse_store_url(bad);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), Not(HasSubstr("hunter22")));
    }
  }
}

}  // namespace
}  // namespace zenthar_kodrune::workers::wiki
