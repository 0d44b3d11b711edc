// Names, the registry and the SQL texts built from the application's models.
#include <gtest/gtest.h>

#include <tuple>

#include "models/konsumen.hpp"
#include "models/transaksi.hpp"
#include "models/transaksi_details.hpp"
#include "orm/expected_schema.hpp"
#include "orm/registered_models.hpp"
#include "platform/orm/orm.hpp"

namespace {

namespace orm = platform::orm;

// Checks the SQL texts that the ORM builds from the registered models against literal ones, along
// with the naming and registration rules behind them. No test here opens a database connection: a
// model is looked up in the process-wide registry, passed to a statement builder, and the
// resulting string compared. The fixture fills that registry before each of its tests and finds
// tables and columns by name. Since the registry is shared, tests rely on it holding exactly three
// models, and the last one freezes it.
class Statements : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, yet registers only the first time in a process. That
  // matters because a second registration of the same model is refused, as the last test shows.
  void SetUp() override { testing_support::register_models_once(); }
  static const orm::Model& model(const char* table) {
    const orm::Model* found = orm::find_model(table);
    EXPECT_NE(found, nullptr) << table;
    return *found;
  }
  // A missing name marks the test as failed and then yields the first column, so there is still
  // something to refer to. The reference points into the given model.
  static const orm::Column& column(const orm::Model& model, const std::string& name) {
    for (const auto& c : model.columns)
      if (c.name == name) return c;
    ADD_FAILURE() << "no column " << name;
    return model.columns.front();
  }
};

TEST(SnakeCase, FollowsTheColumnNameRule) {
  // A capital is lowered and gets an underscore before it once anything but underscores has come
  // earlier. An underscore already there is kept, so "Id_Transaksi" gets two, while "_Leading" and
  // "__X" gain none. Capitals in a row are split one by one: "ID" gives "i_d".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Full_name", "full_name"},
      {"Id_konsumen", "id_konsumen"},
      {"Konsumen_id", "konsumen_id"},
      {"Id_Transaksi", "id__transaksi"},
      {"Transaksis", "transaksis"},
      {"Transaksi_details", "transaksi_details"},
      {"CreatedDate", "created_date"},
      {"ID", "i_d"},
      {"_Leading", "_leading"},
      {"__X", "__x"},
      {"a_B", "a__b"},
      {"id", "id"},
      {"", ""},
      {"X", "x"},
  };
  for (const auto& [name, snake] : cases) {
    EXPECT_EQ(orm::snake_case(name), snake) << name;
    // The comparing function must agree with the converting one on the same pairs, so a change to
    // the rule has to reach both.
    EXPECT_TRUE(orm::is_snake_case_of(snake, name)) << name;
  }
  // Cut short, run on, or another name.
  for (const auto& [snake, name] : std::vector<std::pair<std::string, std::string>>{
           {"full_nam", "Full_name"}, {"full_name_", "Full_name"}, {"", "X"}, {"x", ""}, {"id", "ID"}})
    EXPECT_FALSE(orm::is_snake_case_of(snake, name)) << snake << " for " << name;
}

TEST(RenumberPlaceholders, NumbersEachMarkFromLeftToRight) {
  EXPECT_EQ(orm::renumber_placeholders("SELECT 1"), "SELECT 1");
  EXPECT_EQ(orm::renumber_placeholders("a = ? AND b = ? OR c IN (?,?)"), "a = $1 AND b = $2 OR c IN ($3,$4)");
  EXPECT_EQ(orm::renumber_placeholders("??"), "$1$2");
  // Only question marks are counted. The $1 already present is copied as it is, so the mark after
  // it becomes $1 too and both name the same parameter.
  EXPECT_EQ(orm::renumber_placeholders("x = $1 OR y = ?"), "x = $1 OR y = $1");
}

TEST_F(Statements, RegistersTheThreeTablesInOrderWithFullNames) {
  const auto& all = orm::models();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].table, "konsumens");
  EXPECT_EQ(all[1].table, "transaksis");
  EXPECT_EQ(all[2].table, "transaksi_details");
  // Compares addresses: the lookup by type must return the registry's own element, not an equal
  // copy.
  EXPECT_EQ(orm::find_model(typeid(models::Transaksis)), &all[1]);
  EXPECT_EQ(orm::find_model(typeid(models::Transaksi)), nullptr);  // a data part has no table

  const orm::Model& konsumens = all[0];
  std::vector<std::string> full_names;
  for (const auto& c : konsumens.columns) full_names.push_back(c.full_name);
  // Fields of a data part carry the part's name in their path, as in Konsumens.Konsumen.Email,
  // while the table's own fields follow the table directly. Columns keep this order: the key, the
  // part's fields, then the dates.
  EXPECT_EQ(full_names, (std::vector<std::string>{
                            "danaloka/models.Konsumens.Id",
                            "danaloka/models.Konsumens.Konsumen.Email",
                            "danaloka/models.Konsumens.Konsumen.Nik",
                            "danaloka/models.Konsumens.Konsumen.Full_name",
                            "danaloka/models.Konsumens.Konsumen.Legal_name",
                            "danaloka/models.Konsumens.Konsumen.Place_birth",
                            "danaloka/models.Konsumens.Konsumen.Salary",
                            "danaloka/models.Konsumens.Konsumen.Foto_ktp",
                            "danaloka/models.Konsumens.Konsumen.Foto_selfie",
                            "danaloka/models.Konsumens.Date_birth",
                            "danaloka/models.Konsumens.Created_date",
                            "danaloka/models.Konsumens.Updated_date",
                        }));
  // The full name keeps the field's spelling, while the column name is its snake case, here with
  // two underscores.
  EXPECT_EQ(column(model("transaksi_details"), "id__transaksi").full_name,
            "danaloka/models.Transaksi_details.Transaksi_detail.Id_Transaksi");
}

TEST_F(Statements, CreateStatementsAreByteForByte) {
  for (const auto& table : expected::kTables) EXPECT_EQ(orm::create_statement(model(table.name.c_str())), table.create);
}

TEST_F(Statements, AddColumnAndDropStatements) {
  const orm::Model& konsumens = model("konsumens");
  // The double space before DEFAULT and the space at the end belong to the expected text.
  EXPECT_EQ(orm::add_column_statement(konsumens, column(konsumens, "salary")),
            "ALTER TABLE \"konsumens\" ADD COLUMN \"salary\" integer NOT NULL  DEFAULT 0 ");
  EXPECT_EQ(orm::add_column_statement(konsumens, column(konsumens, "nik")),
            "ALTER TABLE \"konsumens\" ADD COLUMN \"nik\" text NOT NULL  DEFAULT '' ");
  // Dates and timestamps get no default, unlike numbers and texts. PostgreSQL accepts such a NOT
  // NULL column only while the table has no rows.
  EXPECT_EQ(orm::add_column_statement(konsumens, column(konsumens, "date_birth")),
            "ALTER TABLE \"konsumens\" ADD COLUMN \"date_birth\" date NOT NULL ");
  EXPECT_EQ(orm::add_column_statement(konsumens, column(konsumens, "created_date")),
            "ALTER TABLE \"konsumens\" ADD COLUMN \"created_date\" timestamp with time zone NOT NULL ");
  EXPECT_EQ(orm::add_column_statement(konsumens, column(konsumens, "id")),
            "ALTER TABLE \"konsumens\" ADD COLUMN \"id\" integer NOT NULL  DEFAULT 0 ");
  EXPECT_EQ(orm::drop_statement(konsumens), "DROP TABLE IF EXISTS \"konsumens\"");
}

TEST_F(Statements, InsertNamesEveryColumnButIdAndUpdateAlsoSkipsTheCreationTime) {
  const orm::Model& transaksis = model("transaksis");
  EXPECT_EQ(orm::insert_statement(transaksis),
            "INSERT INTO \"transaksis\" (\"id_konsumen\", \"no_kontrak\", \"otr\", \"admin_fee\", "
            "\"jml_cicilan\", \"jml_bunga\", \"nama_aset\", \"created_date\", \"updated_date\") "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING \"id\"");
  // Both statements take nine values, but the ends differ: an insert finishes with the creation
  // and update times, an update with the update time and then the id for the WHERE clause. Values
  // must be bound in that order.
  EXPECT_EQ(orm::update_statement(transaksis),
            "UPDATE \"transaksis\" SET \"id_konsumen\" = ?, \"no_kontrak\" = ?, \"otr\" = ?, "
            "\"admin_fee\" = ?, \"jml_cicilan\" = ?, \"jml_bunga\" = ?, \"nama_aset\" = ?, "
            "\"updated_date\" = ? WHERE \"id\" = ?");
}

TEST_F(Statements, TheReadByAColumnSelectsEveryColumnWhereThatOneIsTheParameter) {
  const orm::Model& transaksis = model("transaksis");
  const std::string columns =
      "SELECT \"id\", \"id_konsumen\", \"no_kontrak\", \"otr\", \"admin_fee\", \"jml_cicilan\", \"jml_bunga\", "
      "\"nama_aset\", \"created_date\", \"updated_date\" FROM \"transaksis\" WHERE ";
  for (const std::string name : {"id", "no_kontrak"}) {
    const orm::Column& by = column(transaksis, name);
    EXPECT_EQ(orm::select_statement(transaksis, by), columns + "\"" + name + "\" = $1");
    // The column carries its own copy of the statement, which must stay equal to a freshly built
    // one.
    EXPECT_EQ(by.select_by, orm::select_statement(transaksis, by));
  }
}

TEST_F(Statements, TheReferenceColumnsAreIndexedUnderTheirTableAndColumnNames) {
  EXPECT_TRUE(model("konsumens").indexes.empty());
  for (const auto& [table, name, column, statement] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"transaksis", "transaksis_id_konsumen", "id_konsumen", expected::kTransaksisIndex},
           {"transaksi_details", "transaksi_details_id__transaksi", "id__transaksi", expected::kTransaksiDetailsIndex}}) {
    const orm::Model& indexed = model(table.c_str());
    ASSERT_EQ(indexed.indexes.size(), 1u) << table;
    EXPECT_EQ(indexed.indexes[0].name, name);
    EXPECT_EQ(indexed.indexes[0].column, column);
    EXPECT_EQ(orm::index_statement(indexed, indexed.indexes[0]), statement);
    // Only the index name is needed, without its table. PostgreSQL refuses DROP INDEX CONCURRENTLY
    // inside a transaction block, so this text has to run on its own.
    EXPECT_EQ(orm::drop_index_statement(indexed.indexes[0]), "DROP INDEX CONCURRENTLY IF EXISTS \"" + name + "\"");
  }
}

TEST_F(Statements, SqlAllPrintsEachTableWithItsIndexesSeparatedByOneEmptyLine) {
  // An index follows its table after a single newline, and an empty line parts the tables.
  // Konsumens has no index, so its empty line comes straight after the CREATE text. The whole ends
  // with one newline.
  EXPECT_EQ(orm::sql_all(), expected::kKonsumens + "\n\n" + expected::kTransaksis + "\n" + expected::kTransaksisIndex +
                                "\n\n" + expected::kTransaksiDetails + "\n" + expected::kTransaksiDetailsIndex + "\n");
}

struct Unfit {
  int64_t Id = 0;
  std::string Name;
  platform::Time When;
  static std::string TableName() { return "unfit"; }
};
// Lists the members for Boost.Describe; a field left out here would not be visible through it.
BOOST_DESCRIBE_STRUCT(Unfit, (), (Id, Name, When))

// An index name the server would cut short: the table's name, an underscore and the column's.
struct LongNamed {
  int64_t Id = 0;
  int64_t Reference_to_a_record_elsewhere = 0;
  static std::string TableName() { return "records_whose_table_name_is_rather_long"; }
};
BOOST_DESCRIBE_STRUCT(LongNamed, (), (Id, Reference_to_a_record_elsewhere))

TEST_F(Statements, RegistrationRefusesWhatCannotBeRight) {
  using A = orm::Attribute;
  EXPECT_FALSE(orm::register_model<Unfit>("x/models.Unfit", {{"Nmae", A::date}}).ok());  // no such field
  EXPECT_FALSE(orm::register_model<Unfit>("x/models.Unfit", {{"Name", A::date}}).ok());  // date on a text
  EXPECT_FALSE(orm::register_model<Unfit>("x/models.Unfit", {}).ok());                   // no primary key
  // The table name has 39 bytes and the column 31, which with the underscore makes 71. PostgreSQL
  // keeps 63 bytes of an identifier by default.
  EXPECT_FALSE(orm::register_model<LongNamed>("x/models.LongNamed", {{"Id", A::auto_primary_key},
                                                                     {"Reference_to_a_record_elsewhere", A::index}})
                   .ok());  // an index name of 71 bytes
  EXPECT_FALSE(orm::register_model<models::Konsumens>("danaloka/models.Konsumens", {{"Id", A::auto_primary_key}})
                   .ok());  // twice
  // A refused registration must leave nothing behind in the registry.
  EXPECT_EQ(orm::models().size(), 3u);

  // Once the registry is frozen (the first synchronisation does it), even a fit model is refused.
  orm::freeze_models();
  // This time the key is given, so the freeze is what refuses the model. The freeze has to come
  // after the checks above, which would otherwise be refused for that reason as well.
  EXPECT_FALSE(orm::register_model<Unfit>("x/models.Unfit", {{"Id", A::auto_primary_key}}).ok());
  EXPECT_EQ(orm::models().size(), 3u);
}

}  // namespace
