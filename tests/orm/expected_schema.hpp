// The schema texts as they must appear, written out by hand, and the report lines of a
// synchronisation built from them.
#pragma once

#include <string>
#include <vector>

namespace expected {

// Spacing is part of the text: a column with a default ends in a space and a comma, the date and
// time columns have no default and no space before the comma, and the last column has no comma.
// The text ends at the closing semicolon without a newline, so the functions below add their own
// line ends.
inline const std::string kKonsumens =
    "-- --------------------------------------------------\n"
    "--  Table Structure for `danaloka/models.Konsumens`\n"
    "-- --------------------------------------------------\n"
    "CREATE TABLE IF NOT EXISTS \"konsumens\" (\n"
    "    \"id\" serial NOT NULL PRIMARY KEY,\n"
    "    \"email\" text NOT NULL DEFAULT '' ,\n"
    "    \"nik\" text NOT NULL DEFAULT '' ,\n"
    "    \"full_name\" text NOT NULL DEFAULT '' ,\n"
    "    \"legal_name\" text NOT NULL DEFAULT '' ,\n"
    "    \"place_birth\" text NOT NULL DEFAULT '' ,\n"
    "    \"salary\" integer NOT NULL DEFAULT 0 ,\n"
    "    \"foto_ktp\" text NOT NULL DEFAULT '' ,\n"
    "    \"foto_selfie\" text NOT NULL DEFAULT '' ,\n"
    "    \"date_birth\" date NOT NULL,\n"
    "    \"created_date\" timestamp with time zone NOT NULL,\n"
    "    \"updated_date\" timestamp with time zone NOT NULL\n"
    ");";

inline const std::string kTransaksis =
    "-- --------------------------------------------------\n"
    "--  Table Structure for `danaloka/models.Transaksis`\n"
    "-- --------------------------------------------------\n"
    "CREATE TABLE IF NOT EXISTS \"transaksis\" (\n"
    "    \"id\" serial NOT NULL PRIMARY KEY,\n"
    "    \"id_konsumen\" integer NOT NULL DEFAULT 0 ,\n"
    "    \"no_kontrak\" text NOT NULL DEFAULT '' ,\n"
    "    \"otr\" integer NOT NULL DEFAULT 0 ,\n"
    "    \"admin_fee\" integer NOT NULL DEFAULT 0 ,\n"
    "    \"jml_cicilan\" integer NOT NULL DEFAULT 0 ,\n"
    "    \"jml_bunga\" integer NOT NULL DEFAULT 0 ,\n"
    "    \"nama_aset\" text NOT NULL DEFAULT '' ,\n"
    "    \"created_date\" timestamp with time zone NOT NULL,\n"
    "    \"updated_date\" timestamp with time zone NOT NULL\n"
    ");";

// The doubled underscore in id__transaksi belongs to the column name and comes back in the index
// name below.
inline const std::string kTransaksiDetails =
    "-- --------------------------------------------------\n"
    "--  Table Structure for `danaloka/models.Transaksi_details`\n"
    "-- --------------------------------------------------\n"
    "CREATE TABLE IF NOT EXISTS \"transaksi_details\" (\n"
    "    \"id\" serial NOT NULL PRIMARY KEY,\n"
    "    \"id__transaksi\" integer NOT NULL DEFAULT 0 ,\n"
    "    \"bulan\" integer NOT NULL DEFAULT 0 ,\n"
    "    \"cicilan\" integer NOT NULL DEFAULT 0 ,\n"
    "    \"created_date\" timestamp with time zone NOT NULL,\n"
    "    \"updated_date\" timestamp with time zone NOT NULL\n"
    ");";

// The index name is the table name, an underscore and the column name. PostgreSQL refuses
// CONCURRENTLY inside a transaction block, and without IF NOT EXISTS a second run fails on the
// existing name.
inline const std::string kTransaksisIndex =
    "CREATE INDEX CONCURRENTLY \"transaksis_id_konsumen\" ON \"transaksis\" (\"id_konsumen\");";
inline const std::string kTransaksiDetailsIndex =
    "CREATE INDEX CONCURRENTLY \"transaksi_details_id__transaksi\" ON \"transaksi_details\" (\"id__transaksi\");";

struct Table {
  std::string name;
  std::string create;
  std::string index;  // with SCHEMA_INDEXES on; empty for none
};
// The order here is the order of the tables in each text built below. The entries copy the strings
// above, so this definition has to stay after them.
inline const std::vector<Table> kTables = {{"konsumens", kKonsumens, ""},
                                           {"transaksis", kTransaksis, kTransaksisIndex},
                                           {"transaksi_details", kTransaksiDetails, kTransaksiDetailsIndex}};

// Puts four spaces before the first line and after each newline: "a\nb" becomes "    a\n    b". No
// newline is added at the end.
inline std::string indented(const std::string& statement) {
  std::string out = "    ";
  for (char c : statement) out += c == '\n' ? std::string("\n    ") : std::string(1, c);
  return out;
}

// What a verbose synchronisation prints on an empty database: 51 lines, or 49 without the
// indexes (SCHEMA_INDEXES=off).
inline std::string created_all(bool with_indexes = true) {
  std::string out;
  for (const Table& table : kTables) {
    // The space between the closing backquote and the newline is part of the expected line.
    out += "create table `" + table.name + "` \n" + indented(table.create) + "\n";
    if (with_indexes && !table.index.empty()) out += indented(table.index) + "\n";
    // The blank line follows the last table too. The three statements have 17, 15 and 11 lines;
    // with a heading and a blank line each that makes 49, and the two index lines bring it to 51.
    out += "\n";
  }
  return out;
}

// What `orm sqlall` prints.
inline std::string sql_all(bool with_indexes = true) {
  std::string out;
  for (const Table& table : kTables) {
    // Empty only before the first table, so the blank line stands between tables and not at the
    // start.
    if (!out.empty()) out += "\n\n";
    out += table.create;
    if (with_indexes && !table.index.empty()) out += "\n" + table.index;
  }
  // The last statement ends in a single newline, unlike the blank line that closes created_all.
  return out + "\n";
}

// What it prints when all tables and columns exist: 3 lines.
inline std::string all_exist() {
  std::string out;
  for (const Table& table : kTables) out += "table `" + table.name + "` already exists, skip\n";
  return out;
}

// The closing blank line is part of the usage text.
inline const std::string kCommandUsage =
    "orm command usage:\n"
    "\n"
    "    syncdb     - auto create tables\n"
    "    sqlall     - print sql of create tables\n"
    "    help       - print this help\n"
    "\n";

}  // namespace expected
