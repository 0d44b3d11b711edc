// Request and composite reply records: the consumer as clients send it, one transaction joined
// with its consumer, and the two side-by-side lists of the instalment listings.
#pragma once

#include <string>

#include "models/konsumen.hpp"
#include "models/transaksi.hpp"
#include "models/transaksi_details.hpp"
#include "platform/json/describe.hpp"

namespace structs {

struct GetKonsumen {
  platform::Embedded<models::Konsumen> Konsumen;
  std::string Date_birth;  // "YYYY-MM-DD" by contract, passed through as the client wrote it
};
BOOST_DESCRIBE_STRUCT(GetKonsumen, (), (Konsumen, Date_birth))

struct GetAllTransaksi {
  models::TransaksiWIdTrans Data_transaksi;
  models::KonsumensWIdKons Data_konsumen;
};
BOOST_DESCRIBE_STRUCT(GetAllTransaksi, (), (Data_transaksi, Data_konsumen))

struct GetTransaksiDetails {
  platform::List<GetAllTransaksi> Transaksis;
  platform::List<models::Transaksi_details> Transaksi_details;
};
BOOST_DESCRIBE_STRUCT(GetTransaksiDetails, (), (Transaksis, Transaksi_details))

}  // namespace structs
