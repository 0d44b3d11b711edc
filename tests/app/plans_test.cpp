// The plans PostgreSQL makes for the statements each request path sends, as the handlers send
// them: on tables filled to where reading a whole table costs far more than an index look-up, no
// request but the whole-table listings may read a whole table. Both plans are checked: the one
// made for the request's own values, and the generic one that a statement prepared by the pool
// may switch to after five runs.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_database.hpp"

namespace {

using app_testing::call;
using app_testing::db;
using app_testing::sql;
using platform::orm::Statement;

class Plans : public app_testing::AppTest {};

struct Request {
  std::string method;
  std::string target;
  std::string body;
  bool whole_table = false;  // a listing of every row, where reading the whole table is the point
};

const std::string kTransaksiBody = R"({"Id_konsumen":77,"No_kontrak":"K-9","Otr":15000000,"Admin_fee":250000,)"
                                   R"("Jml_cicilan":12,"Jml_bunga":3,"Nama_aset":"Honda Beat"})";
const std::string kDetailBody = R"({"Id_Transaksi":76,"Bulan":3,"Cicilan":500000})";

// Every database route. The page parameters give each statement text the listings write (one
// per row limit, with and without a lower bound on the key). The consumer writes go to the broker
// and send no statement.
const std::vector<Request> kRequests = {
    {"GET", "/konsumen/?limit=5&after=100", "", true},
    {"GET", "/konsumen/77", ""},
    {"GET", "/transaksi/?limit=5&after=100", "", true},
    {"GET", "/transaksi/76", ""},
    {"GET", "/transaksi/konsumen/77", ""},
    {"GET", "/transaksi/konsumen/77?limit=1", ""},
    {"GET", "/transaksi/konsumen/77?limit=50&after=3", ""},
    {"GET", "/transaksi/konsumen/77?limit=500&after=1", ""},
    {"GET", "/transaksi/konsumen/77?limit=5000&after=1", ""},
    {"POST", "/transaksi/", kTransaksiBody},
    {"PUT", "/transaksi/76", kTransaksiBody},
    {"GET", "/transaksidetails/?limit=5&after=10", "", true},
    {"GET", "/transaksidetails/77", ""},
    {"GET", "/transaksidetails/77?limit=1", ""},
    {"GET", "/transaksidetails/77?limit=50&after=3", ""},
    {"GET", "/transaksidetails/77?limit=500&after=1", ""},
    {"GET", "/transaksidetails/77?limit=5000&after=1", ""},
    {"POST", "/transaksidetails/", kDetailBody},
    {"PUT", "/transaksidetails/5", kDetailBody},
};

// 10,000 consumers with two transactions each and ten instalments per transaction: enough that
// the planner reads a table whole only when it has no index to go by.
void fill_tables() {
  sql("INSERT INTO konsumens (email, nik, full_name, date_birth, created_date, updated_date) "
      "SELECT 'k' || i || '@example.com', 'nik-' || i, 'K ' || i, '1990-05-17', now(), now() "
      "FROM generate_series(1, 10000) i");
  sql("INSERT INTO transaksis (id_konsumen, no_kontrak, otr, created_date, updated_date) "
      "SELECT 1 + i % 10000, 'K-' || i, 1000, now(), now() FROM generate_series(1, 20000) i");
  sql("INSERT INTO transaksi_details (id__transaksi, bulan, cicilan, created_date, updated_date) "
      "SELECT 1 + i % 20000, 1 + i % 12, 100, now(), now() FROM generate_series(1, 200000) i");
  sql("ANALYZE konsumens, transaksis, transaksi_details");
}

struct Sent {
  const Request* request;
  Statement statement;
};

// The statements each request sends, taken as the database is handed them.
std::vector<Sent> send_all(const std::vector<Request>& requests) {
  std::mutex mutex;
  std::vector<Sent> sent;
  const Request* current = nullptr;
  db().observe([&](const Statement& statement) {
    std::lock_guard lock(mutex);
    sent.push_back({current, statement});
  });
  for (const Request& request : requests) {
    {
      std::lock_guard lock(mutex);
      current = &request;
    }
    const size_t before = sent.size();
    const auto response = call(request.method, request.target, request.body);
    EXPECT_EQ(response.status(), 200) << request.method << " " << request.target << ": " << response.body;
    std::lock_guard lock(mutex);
    EXPECT_GT(sent.size(), before) << request.method << " " << request.target << " sent no statement";
  }
  db().observe(nullptr);
  return sent;
}

std::string literal(const std::optional<std::string>& value) {
  if (!value) return "NULL";
  std::string quoted = "'";
  for (char c : *value) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

// What each plan node that reads a whole table says: a sequential scan, or an index walked from
// end to end (a scan with no index condition), e.g. "Seq Scan on transaksis".
std::vector<std::string> whole_reads(const std::string& plan) {
  static const std::string kNodeType = "\"Node Type\": \"";
  auto value_of = [](std::string_view node, std::string_view key) {
    const auto at = node.find("\"" + std::string(key) + "\": \"");
    if (at == std::string_view::npos) return std::string();
    const auto begin = at + key.size() + 5;
    return std::string(node.substr(begin, node.find('"', begin) - begin));
  };
  std::vector<std::string> found;
  for (auto at = plan.find(kNodeType); at != std::string::npos;) {
    const auto next = plan.find(kNodeType, at + 1);
    // A node's own keys come before its children's, which begin with their own node type.
    const std::string_view node = std::string_view(plan).substr(at, next == std::string::npos ? next : next - at);
    const std::string type = value_of(node, "Node Type");
    const bool index_walk = (type == "Index Scan" || type == "Index Only Scan") &&
                            node.find("\"Index Cond\"") == std::string_view::npos;
    if (type == "Seq Scan" || index_walk)
      found.push_back(type + " on " + value_of(node, "Relation Name") +
                      (index_walk ? " using " + value_of(node, "Index Name") + " without a condition" : ""));
    at = next;
  }
  return found;
}

// Each statement of a request that must not read a whole table, planned as the pool prepares it
// (same text, same parameter types) for the request's values: "<request>: <plan>: <whole read>" for
// each whole read found in the custom or the generic plan.
std::vector<std::string> whole_reads_of(const std::vector<Sent>& sent) {
  std::vector<std::string> found;
  const platform::Status planned = db().in_one_session([&](const platform::orm::Database::SessionFetch& fetch) {
    auto must = [&](const std::string& statement) {
      auto result = fetch(statement, {});
      EXPECT_TRUE(result.ok()) << statement << ": " << result.error();
      return result.ok() && !result->rows.empty() ? result->rows[0][0].text : std::string();
    };
    for (const Sent& one : sent) {
      if (one.request->whole_table) continue;
      std::string types, values;
      for (size_t i = 0; i < one.statement.values.size(); ++i) {
        const unsigned type = one.statement.types[i];
        types += (i ? ", " : "") + (type == 0 ? "unknown" : must("SELECT format_type(" + std::to_string(type) + ", NULL)"));
        values += (i ? ", " : "") + literal(one.statement.values[i]);
      }
      must("PREPARE checked" + (types.empty() ? "" : "(" + types + ")") + " AS " + one.statement.sql);
      for (const std::string mode : {"force_custom_plan", "force_generic_plan"}) {
        must("SET plan_cache_mode = " + mode);
        const std::string plan =
            must("EXPLAIN (FORMAT JSON) EXECUTE checked" + (values.empty() ? "" : "(" + values + ")"));
        EXPECT_NE(plan.find("Node Type"), std::string::npos) << one.statement.sql;
        for (const std::string& read : whole_reads(plan))
          found.push_back(one.request->method + " " + one.request->target + ": " + mode + ": " + read + "\n  " +
                          one.statement.sql);
      }
      must("RESET plan_cache_mode");
      must("DEALLOCATE checked");
    }
    return platform::Status{};
  });
  EXPECT_TRUE(planned.ok()) << planned.error();
  return found;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST_F(Plans, NoRequestButTheWholeListingsReadsAWholeTable) {
  fill_tables();
  const std::vector<Sent> sent = send_all(kRequests);
  EXPECT_EQ(joined(whole_reads_of(sent)), "");

  // Without the two indexes the same statements read whole tables: the tables are large enough
  // for the check above to mean something, and the check sees such reads.
  sql("DROP INDEX transaksis_id_konsumen, transaksi_details_id__transaksi");
  const std::string without = joined(whole_reads_of(sent));
  EXPECT_NE(without.find("GET /transaksi/konsumen/77: force_generic_plan: "), std::string::npos) << without;
  EXPECT_NE(without.find("GET /transaksidetails/77: force_custom_plan: "), std::string::npos) << without;
}

}  // namespace
