// The records of package models are header-only; model registration lives beside them.
#include "models/konsumen.hpp"
#include "models/registration.hpp"
#include "models/transaksi.hpp"
#include "models/transaksi_details.hpp"
#include "platform/orm/orm.hpp"

namespace models {
namespace {

using platform::orm::Attribute;
using platform::orm::FieldAttribute;

// Every row record has the same identity and stamps; Created_date keeps the creation time.
std::vector<FieldAttribute> row_attributes() {
  return {{"Id", Attribute::auto_primary_key},
          {"Created_date", Attribute::stamp_on_insert},
          {"Updated_date", Attribute::stamp_on_every_write}};
}

}  // namespace

platform::Status register_models(Schema schema) {
  auto konsumens = row_attributes();
  konsumens.push_back({"Date_birth", Attribute::date});
  auto transaksis = row_attributes();
  auto details = row_attributes();
  if (schema.indexes) {
    transaksis.push_back({"Id_konsumen", Attribute::index});
    details.push_back({"Id_Transaksi", Attribute::index});
  }
  if (auto s = platform::orm::register_model<Konsumens>("danaloka/models.Konsumens", konsumens); !s) return s;
  if (auto s = platform::orm::register_model<Transaksis>("danaloka/models.Transaksis", transaksis); !s) return s;
  return platform::orm::register_model<Transaksi_details>("danaloka/models.Transaksi_details", details);
}

}  // namespace models
