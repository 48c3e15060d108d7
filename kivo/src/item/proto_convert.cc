#include "kivo/item/proto_convert.h"

namespace kivo {

namespace {

#define KIVO_IDENTITY_STRINGS(X)                                                                                  \
  X(full_name) X(email) X(phone_number) X(first_name) X(middle_name) X(last_name) X(birthdate) X(gender)          \
  X(organization) X(street_address) X(zip_or_postal_code) X(city) X(state_or_province) X(country_or_region)       \
  X(floor) X(county) X(social_security_number) X(passport_number) X(license_number) X(website) X(x_handle)        \
  X(second_phone_number) X(linkedin) X(reddit) X(facebook) X(yahoo) X(instagram) X(company) X(job_title)          \
  X(personal_website) X(work_phone_number) X(work_email)

#define KIVO_IDENTITY_FIELD_LISTS(X) \
  X(extra_personal_details) X(extra_address_details) X(extra_contact_details) X(extra_work_details)

std::string bytes_to_string(std::vector<std::uint8_t>&& b) { return std::string(b.begin(), b.end()); }
std::vector<std::uint8_t> string_to_bytes(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

template <class T, class F>
void move_list(std::vector<T>& from, google::protobuf::RepeatedPtrField<decltype(std::declval<F>()(std::declval<T>()))>* to,
               F convert) {
  to->Reserve(static_cast<int>(from.size()));
  for (auto& e : from) *to->Add() = convert(std::move(e));
}

void move_strings(std::vector<std::string>& from, google::protobuf::RepeatedPtrField<std::string>* to) {
  to->Reserve(static_cast<int>(from.size()));
  for (auto& s : from) to->Add(std::move(s));
}

std::vector<std::string> take_strings(google::protobuf::RepeatedPtrField<std::string>* from) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(from->size()));
  for (auto& s : *from) out.push_back(std::move(s));
  return out;
}

template <class M, class F>
auto take_list(google::protobuf::RepeatedPtrField<M>* from, F convert) {
  std::vector<decltype(convert(std::declval<M>()))> out;
  out.reserve(static_cast<std::size_t>(from->size()));
  for (auto& m : *from) out.push_back(convert(std::move(m)));
  return out;
}

pb::AutofillUrl autofill_to_proto(AutofillUrl url) {
  pb::AutofillUrl out;
  out.set_url(std::move(url.url));
  out.set_mode(static_cast<pb::AutofillUrl_Mode>(url.mode));
  return out;
}

pb::AllowedAndroidApp app_to_proto(AllowedAndroidApp app) {
  pb::AllowedAndroidApp out;
  out.set_package_name(std::move(app.package_name));
  move_strings(app.hashes, out.mutable_hashes());
  out.set_app_name(std::move(app.app_name));
  return out;
}

template <class E>
E enum_in_range(int value, int last) {
  return value >= 0 && value <= last ? static_cast<E>(value) : static_cast<E>(0);
}

CustomSection section_from_proto(pb::CustomSection s) {
  return CustomSection{std::move(*s.mutable_section_name()),
                       take_list(s.mutable_section_fields(), extra_field_from_proto)};
}

Passkey passkey_from_proto(pb::Passkey p) {
  Passkey out;
  out.key_id = std::move(*p.mutable_key_id());
  out.content = string_to_bytes(p.content());
  out.domain = std::move(*p.mutable_domain());
  out.rp_id = std::move(*p.mutable_rp_id());
  out.rp_name = std::move(*p.mutable_rp_name());
  out.user_name = std::move(*p.mutable_user_name());
  out.user_display_name = std::move(*p.mutable_user_display_name());
  out.user_id = string_to_bytes(p.user_id());
  out.create_time = p.create_time();
  out.note = std::move(*p.mutable_note());
  out.credential_id = string_to_bytes(p.credential_id());
  out.user_handle = string_to_bytes(p.user_handle());
  if (p.has_creation_data()) {
    auto* c = p.mutable_creation_data();
    out.creation_data = PasskeyCreationData{std::move(*c->mutable_os_name()), std::move(*c->mutable_os_version()),
                                            std::move(*c->mutable_device_name()),
                                            std::move(*c->mutable_app_version())};
  }
  return out;
}

AllowedAndroidApp app_from_proto(pb::AllowedAndroidApp a) {
  return AllowedAndroidApp{std::move(*a.mutable_package_name()), take_strings(a.mutable_hashes()),
                           std::move(*a.mutable_app_name())};
}

}  // namespace

pb::ExtraField extra_field_to_proto(ItemExtraField field) {
  pb::ExtraField out;
  out.set_field_name(std::move(field.name));
  auto& c = field.content;
  switch (c.kind) {
    case ExtraFieldContent::Kind::Text: out.mutable_text()->set_content(std::move(c.text)); break;
    case ExtraFieldContent::Kind::Totp: out.mutable_totp()->set_totp_uri(std::move(c.text)); break;
    case ExtraFieldContent::Kind::Hidden: out.mutable_hidden()->set_content(std::move(c.text)); break;
    case ExtraFieldContent::Kind::Timestamp: {
      auto* t = out.mutable_timestamp()->mutable_timestamp();
      t->set_seconds(c.timestamp);
      t->set_nanos(0);
      break;
    }
  }
  return out;
}

pb::CustomSection custom_section_to_proto(CustomSection section) {
  pb::CustomSection out;
  out.set_section_name(std::move(section.section_name));
  move_list(section.section_fields, out.mutable_section_fields(), extra_field_to_proto);
  return out;
}

pb::Passkey passkey_to_proto(Passkey p) {
  pb::Passkey out;
  out.set_key_id(std::move(p.key_id));
  out.set_content(bytes_to_string(std::move(p.content)));
  out.set_domain(std::move(p.domain));
  out.set_rp_id(std::move(p.rp_id));
  out.set_rp_name(std::move(p.rp_name));
  out.set_user_name(std::move(p.user_name));
  out.set_user_display_name(std::move(p.user_display_name));
  out.set_user_id(bytes_to_string(std::move(p.user_id)));
  out.set_create_time(p.create_time);
  out.set_note(std::move(p.note));
  out.set_credential_id(bytes_to_string(std::move(p.credential_id)));
  out.set_user_handle(bytes_to_string(std::move(p.user_handle)));
  if (p.creation_data) {
    auto* c = out.mutable_creation_data();
    c->set_os_name(std::move(p.creation_data->os_name));
    c->set_os_version(std::move(p.creation_data->os_version));
    c->set_device_name(std::move(p.creation_data->device_name));
    c->set_app_version(std::move(p.creation_data->app_version));
  }
  return out;
}

pb::ItemLogin login_to_proto(LoginItem login) {
  pb::ItemLogin out;
  out.set_item_email(std::move(login.email));
  out.set_password(std::move(login.password));
  if (login.autofill_urls.empty()) {
    // Derived: one Default entry per URL, in order.
    out.mutable_autofill_urls()->Reserve(static_cast<int>(login.urls.size()));
    for (const auto& url : login.urls) {
      auto* a = out.add_autofill_urls();
      a->set_url(url);
      a->set_mode(pb::AutofillUrl::Default);
    }
  } else {
    move_list(login.autofill_urls, out.mutable_autofill_urls(), autofill_to_proto);
  }
  move_strings(login.urls, out.mutable_urls());
  out.set_totp_uri(std::move(login.totp_uri));
  move_list(login.passkeys, out.mutable_passkeys(), passkey_to_proto);
  out.set_item_username(std::move(login.username));
  return out;
}

pb::ItemIdentity identity_to_proto(IdentityItem i) {
  pb::ItemIdentity out;
#define KIVO_SET(name) out.set_##name(std::move(i.name));
  KIVO_IDENTITY_STRINGS(KIVO_SET)
#undef KIVO_SET
#define KIVO_LIST(name) move_list(i.name, out.mutable_##name(), extra_field_to_proto);
  KIVO_IDENTITY_FIELD_LISTS(KIVO_LIST)
#undef KIVO_LIST
  move_list(i.extra_sections, out.mutable_extra_sections(), custom_section_to_proto);
  return out;
}

pb::Content item_content_to_proto(ItemDataContent content) {
  pb::Content out;
  switch (content.index()) {
    case 0: out.mutable_note(); break;
    case 1: *out.mutable_login() = login_to_proto(std::move(std::get<LoginItem>(content))); break;
    case 2: out.mutable_alias(); break;
    case 3: {
      auto& c = std::get<CreditCardItem>(content);
      auto* m = out.mutable_credit_card();
      m->set_cardholder_name(std::move(c.cardholder_name));
      m->set_card_type(static_cast<pb::CardType>(c.card_type));
      m->set_number(std::move(c.number));
      m->set_verification_number(std::move(c.verification_number));
      m->set_expiration_date(std::move(c.expiration_date));
      m->set_pin(std::move(c.pin));
      break;
    }
    case 4: *out.mutable_identity() = identity_to_proto(std::move(*std::get<Indirect<IdentityItem>>(content))); break;
    case 5: {
      auto& k = std::get<SshKeyItem>(content);
      auto* m = out.mutable_ssh_key();
      m->set_private_key(std::move(k.private_key));
      m->set_public_key(std::move(k.public_key));
      move_list(k.sections, m->mutable_sections(), custom_section_to_proto);
      break;
    }
    case 6: {
      auto& w = std::get<WifiItem>(content);
      auto* m = out.mutable_wifi();
      m->set_ssid(std::move(w.ssid));
      m->set_password(std::move(w.password));
      m->set_security(static_cast<pb::WifiSecurity>(w.security));
      move_list(w.sections, m->mutable_sections(), custom_section_to_proto);
      break;
    }
    default: move_list(std::get<CustomItem>(content).sections, out.mutable_custom()->mutable_sections(),
                       custom_section_to_proto);
  }
  return out;
}

pb::Item item_data_to_proto(ItemData data) {
  pb::Item out;
  *out.mutable_content() = item_content_to_proto(std::move(data.content));
  auto* md = out.mutable_metadata();
  md->set_name(std::move(data.title));
  md->set_note(std::move(data.note));
  md->set_item_uuid(std::move(data.item_uuid));
  if (data.custom_icon) md->set_custom_icon(bytes_to_string(std::move(*data.custom_icon)));
  move_list(data.extra_fields, out.mutable_extra_fields(), extra_field_to_proto);
  if (data.platform_specific) {
    auto* ps = out.mutable_platform_specific();
    if (data.platform_specific->android) {
      move_list(data.platform_specific->android->allowed_apps, ps->mutable_android()->mutable_allowed_apps(),
                app_to_proto);
    }
  }
  return out;
}

ItemExtraField extra_field_from_proto(pb::ExtraField f) {
  ItemExtraField out;
  out.name = std::move(*f.mutable_field_name());
  switch (f.content_case()) {
    case pb::ExtraField::kTotp: out.content = ExtraFieldContent::make_totp(std::move(*f.mutable_totp()->mutable_totp_uri())); break;
    case pb::ExtraField::kHidden:
      out.content = ExtraFieldContent::make_hidden(std::move(*f.mutable_hidden()->mutable_content()));
      break;
    case pb::ExtraField::kTimestamp:
      out.content = ExtraFieldContent::make_timestamp(f.timestamp().has_timestamp() ? f.timestamp().timestamp().seconds() : 0);
      break;
    case pb::ExtraField::kText: out.content = ExtraFieldContent::make_text(std::move(*f.mutable_text()->mutable_content())); break;
    default: out.content = ExtraFieldContent::make_text("");
  }
  return out;
}

base::Result<ItemDataContent> item_content_from_proto(pb::Content c) {
  switch (c.content_case()) {
    case pb::Content::kNote: return ItemDataContent(NoteItem{});
    case pb::Content::kAlias: return ItemDataContent(AliasItem{});
    case pb::Content::kLogin: {
      auto* l = c.mutable_login();
      LoginItem out;
      out.email = std::move(*l->mutable_item_email());
      out.username = std::move(*l->mutable_item_username());
      out.password = std::move(*l->mutable_password());
      out.urls = take_strings(l->mutable_urls());
      out.totp_uri = std::move(*l->mutable_totp_uri());
      out.passkeys = take_list(l->mutable_passkeys(), passkey_from_proto);
      out.autofill_urls = take_list(l->mutable_autofill_urls(), [](pb::AutofillUrl a) {
        return AutofillUrl{std::move(*a.mutable_url()), enum_in_range<AutofillUrlMode>(a.mode(), 6)};
      });
      return ItemDataContent(std::move(out));
    }
    case pb::Content::kCreditCard: {
      auto* m = c.mutable_credit_card();
      return ItemDataContent(CreditCardItem{std::move(*m->mutable_cardholder_name()),
                                            enum_in_range<CardType>(m->card_type(), 4), std::move(*m->mutable_number()),
                                            std::move(*m->mutable_verification_number()),
                                            std::move(*m->mutable_expiration_date()), std::move(*m->mutable_pin())});
    }
    case pb::Content::kIdentity: {
      auto* m = c.mutable_identity();
      // Filled where it is kept, not moved there field by field afterwards.
      Indirect<IdentityItem> held;
      IdentityItem& out = *held;
#define KIVO_GET(name) out.name = std::move(*m->mutable_##name());
      KIVO_IDENTITY_STRINGS(KIVO_GET)
#undef KIVO_GET
#define KIVO_LIST(name) out.name = take_list(m->mutable_##name(), extra_field_from_proto);
      KIVO_IDENTITY_FIELD_LISTS(KIVO_LIST)
#undef KIVO_LIST
      out.extra_sections = take_list(m->mutable_extra_sections(), section_from_proto);
      return ItemDataContent(std::move(held));
    }
    case pb::Content::kSshKey: {
      auto* m = c.mutable_ssh_key();
      return ItemDataContent(SshKeyItem{std::move(*m->mutable_private_key()), std::move(*m->mutable_public_key()),
                                        take_list(m->mutable_sections(), section_from_proto)});
    }
    case pb::Content::kWifi: {
      auto* m = c.mutable_wifi();
      return ItemDataContent(WifiItem{std::move(*m->mutable_ssid()), std::move(*m->mutable_password()),
                                      enum_in_range<WifiSecurity>(m->security(), 4),
                                      take_list(m->mutable_sections(), section_from_proto)});
    }
    case pb::Content::kCustom:
      return ItemDataContent(CustomItem{take_list(c.mutable_custom()->mutable_sections(), section_from_proto)});
    default: return base::fail("Item content is missing or has an unknown content type");
  }
}

base::Result<ItemData> item_data_from_proto(pb::Item item) {
  ItemData out;
  auto* md = item.mutable_metadata();  // an absent one reads as empty
  out.title = std::move(*md->mutable_name());
  out.note = std::move(*md->mutable_note());
  out.item_uuid = std::move(*md->mutable_item_uuid());
  if (md->has_custom_icon()) out.custom_icon = string_to_bytes(md->custom_icon());
  auto content = item_content_from_proto(std::move(*item.mutable_content()));
  if (!content) return std::unexpected(std::move(content.error()));
  out.content = std::move(*content);
  out.extra_fields = take_list(item.mutable_extra_fields(), extra_field_from_proto);
  if (item.has_platform_specific()) {
    PlatformSpecific ps;
    if (item.platform_specific().has_android()) {
      ps.android = AndroidSpecific{
          take_list(item.mutable_platform_specific()->mutable_android()->mutable_allowed_apps(), app_from_proto)};
    }
    out.platform_specific = std::move(ps);
  }
  return out;
}

}  // namespace kivo
