// Reading a store's URL: each form, and never a password in what is shown.
#include "workers/wiki/orchestrator/store_url.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zenthar_kodrune/workers/wiki/errors.hpp"

namespace zenthar_kodrune::workers::wiki {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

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
