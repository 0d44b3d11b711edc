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

platform::Status register_models() {
  auto konsumens = row_attributes();
  konsumens.push_back({"Date_birth", Attribute::date});
  if (auto s = platform::orm::register_model<Konsumens>("danaloka/models.Konsumens", konsumens); !s) return s;
  if (auto s = platform::orm::register_model<Transaksis>("danaloka/models.Transaksis", row_attributes()); !s) return s;
  return platform::orm::register_model<Transaksi_details>("danaloka/models.Transaksi_details", row_attributes());
}

}  // namespace models
