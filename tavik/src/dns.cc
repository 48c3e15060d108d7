#include "tavik/dns.h"

#include <fmt/format.h>
#include <ldns/ldns.h>

#include "tavik/error.h"

namespace tavik {

struct DnsName::Impl {
  ldns_rdf* rdf = nullptr;
  ~Impl() {
    if (rdf != nullptr) ldns_rdf_deep_free(rdf);
  }
};

struct DnsMessage::Impl {
  ldns_pkt* pkt = nullptr;
  ~Impl() {
    if (pkt != nullptr) ldns_pkt_free(pkt);
  }
};

namespace {

std::string take_text(char* s) {
  if (s == nullptr) return {};
  std::string out(s);
  LDNS_FREE(s);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\t' || out.back() == ' ')) out.pop_back();
  for (char& c : out) {
    if (c == '\t') c = ' ';
  }
  return out;
}

std::string rr_list_text(const ldns_rr_list* list) {
  std::string out;
  for (std::size_t i = 0; list != nullptr && i < ldns_rr_list_rr_count(list); ++i) {
    if (!out.empty()) out += ", ";
    out += take_text(ldns_rr2str(ldns_rr_list_rr(list, i)));
  }
  return out;
}

}  // namespace

std::string record_type_name(std::uint16_t type) {
  switch (type) {
    case kDnsTypeA:
      return "A";
    case kDnsTypeAaaa:
      return "AAAA";
    case kDnsTypeTxt:
      return "TXT";
    default: {
      const ldns_rr_descriptor* d = ldns_rr_descript(type);
      if (d != nullptr && d->_name != nullptr) return d->_name;
      return fmt::format("TYPE{}", type);
    }
  }
}

base::Result<DnsName> DnsName::parse(std::string_view text) {
  std::string s(text);
  ldns_rdf* rdf = nullptr;
  ldns_status st = ldns_str2rdf_dname(&rdf, s.c_str());
  if (st != LDNS_STATUS_OK || rdf == nullptr) return base::fail(ldns_get_errorstr_by_id(st));
  DnsName name;
  name.impl_ = std::make_shared<Impl>();
  name.impl_->rdf = rdf;
  return name;
}

std::string DnsName::text() const { return take_text(ldns_rdf2str(impl_->rdf)); }

std::string DnsRecordData::debug() const {
  std::string name = record_type_name(type);
  if (address) return fmt::format("{}({})", name, address->to_string());
  if (type == kDnsTypeTxt) {
    std::string parts;
    for (const base::Bytes& s : strings) {
      if (!parts.empty()) parts += ", ";
      parts += debug_quote(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
    }
    return fmt::format("{}([{}])", name, parts);
  }
  return fmt::format("{}({} bytes)", name, raw.size());
}

base::Result<DnsMessage> DnsMessage::decode(std::span<const std::uint8_t> wire) {
  ldns_pkt* pkt = nullptr;
  ldns_status st = ldns_wire2pkt(&pkt, wire.data(), wire.size());
  if (st != LDNS_STATUS_OK || pkt == nullptr) return base::fail(ldns_get_errorstr_by_id(st));
  auto impl = std::make_shared<Impl>();
  impl->pkt = pkt;
  return DnsMessage(std::move(impl));
}

base::Result<base::Bytes> DnsMessage::encode() const {
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  ldns_status st = ldns_pkt2wire(&wire, impl_->pkt, &size);
  if (st != LDNS_STATUS_OK) return base::fail(ldns_get_errorstr_by_id(st));
  base::Bytes out(wire, wire + size);
  LDNS_FREE(wire);
  return out;
}

std::uint16_t DnsMessage::id() const { return ldns_pkt_id(impl_->pkt); }
bool DnsMessage::recursion_desired() const { return ldns_pkt_rd(impl_->pkt); }
std::uint8_t DnsMessage::response_code() const { return ldns_pkt_get_rcode(impl_->pkt); }
std::string DnsMessage::response_code_text() const {
  const ldns_lookup_table* entry = ldns_lookup_by_id(ldns_rcodes, ldns_pkt_get_rcode(impl_->pkt));
  if (entry != nullptr && entry->name != nullptr) return entry->name;
  return fmt::format("RCODE{}", ldns_pkt_get_rcode(impl_->pkt));
}
std::size_t DnsMessage::question_count() const { return ldns_pkt_qdcount(impl_->pkt); }
std::size_t DnsMessage::answer_count() const { return ldns_pkt_ancount(impl_->pkt); }
std::string DnsMessage::text() const { return take_text(ldns_pkt2str(impl_->pkt)); }

DnsMessage build_dns_query(const DnsName& name, std::uint16_t type) {
  ldns_pkt* pkt = ldns_pkt_query_new(ldns_rdf_clone(name.impl().rdf), static_cast<ldns_rr_type>(type),
                                     LDNS_RR_CLASS_IN, LDNS_RD);
  ldns_pkt_set_random_id(pkt);
  auto impl = std::make_shared<DnsMessage::Impl>();
  impl->pkt = pkt;
  return DnsMessage(std::move(impl));
}

std::vector<DnsRecordData> take_answer_data(DnsMessage message) {
  std::vector<DnsRecordData> out;
  const ldns_rr_list* answers = ldns_pkt_answer(message.impl().pkt);
  for (std::size_t i = 0; answers != nullptr && i < ldns_rr_list_rr_count(answers); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answers, i);
    DnsRecordData data;
    data.type = ldns_rr_get_type(rr);
    for (std::size_t k = 0; k < ldns_rr_rd_count(rr); ++k) {
      const ldns_rdf* rdf = ldns_rr_rdf(rr, k);
      const std::uint8_t* bytes = ldns_rdf_data(rdf);
      std::size_t size = ldns_rdf_size(rdf);
      data.raw.insert(data.raw.end(), bytes, bytes + size);
      if (data.type == kDnsTypeTxt && size >= 1) {
        std::size_t len = std::min<std::size_t>(bytes[0], size - 1);
        data.strings.emplace_back(bytes + 1, bytes + 1 + len);
      }
    }
    if (data.type == kDnsTypeA && data.raw.size() == 4) {
      boost::asio::ip::address_v4::bytes_type b;
      std::copy(data.raw.begin(), data.raw.end(), b.begin());
      data.address = boost::asio::ip::address_v4(b);
    } else if (data.type == kDnsTypeAaaa && data.raw.size() == 16) {
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(data.raw.begin(), data.raw.end(), b.begin());
      data.address = boost::asio::ip::address_v6(b);
    }
    out.push_back(std::move(data));
  }
  return out;
}

std::string summarize_dns_message(const DnsMessage& message) {
  std::string q = rr_list_text(ldns_pkt_question(message.impl().pkt));
  std::string a = rr_list_text(ldns_pkt_answer(message.impl().pkt));
  std::string out;
  if (!q.empty()) out += "q: [" + q + "]";
  if (!a.empty()) {
    if (!out.empty()) out += ", ";
    out += "a: [" + a + "]";
  }
  return out;
}

}  // namespace tavik
