// SPDX-License-Identifier: MIT
// The data layouts of SOA, TSIG and OPT records, each written down once: the
// encoder, the decoder and the text form walk the same field list with their
// own visitor, so a field moves or changes its width in one place only.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "dnsmsg/message.h"

namespace dnsmsg {

// Calls, in wire order, one visitor member per field of an SOA record:
// Name for a domain name, U32 for a 32-bit number. D is SOAData or
// const SOAData.
template <class D, class V>
requires std::same_as<std::remove_const_t<D>, SOAData>
void WalkSOA(D& d, V& v) {
  v.Name(d.mname);
  v.Name(d.rname);
  v.U32(d.serial);
  v.U32(d.refresh);
  v.U32(d.retry);
  v.U32(d.expire);
  v.U32(d.minimum);
}

// The fields of a TSIG record: AlgorithmName (a name on the wire, shown as
// stored), TimeSigned (48 bits), U16, and Mac and OtherData (each a 16-bit
// length and that many octets).
template <class D, class V>
requires std::same_as<std::remove_const_t<D>, TSIGData>
void WalkTSIG(D& d, V& v) {
  v.AlgorithmName(d.algorithm);
  v.TimeSigned(d.timeSigned);
  v.U16(d.fudge);
  v.Mac(d.mac);
  v.U16(d.originalId);
  v.U16(d.error);
  v.OtherData(d.otherData);
}

// An OPT record's TTL packs the upper rcode bits (OPT_EXTENDED_RCODE_SHIFT in
// wire.h), the version and the DO flag.
constexpr unsigned OPT_VERSION_SHIFT = 16;
constexpr uint32_t OPT_VERSION_MASK = 0xff;
constexpr uint32_t OPT_DO_BIT = 0x8000;

// The fields of one option of an OPT record, which holds any number of them
// back to back: OptionCode (16 bits), then OptionData (a 16-bit length and
// that many octets).
template <class D, class V>
requires std::same_as<std::remove_const_t<D>, EDNSOption>
void WalkOption(D& d, V& v) {
  v.OptionCode(d.code);
  v.OptionData(d.data);
}

}  // namespace dnsmsg
