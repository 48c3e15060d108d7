// One content message of every item kind, with every field filled.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ostrel/kivo_types/item_proto.h"

namespace ostrel::kivo_types::testing {

inline void add_extra_fields(google::protobuf::RepeatedPtrField<pb::ExtraField>* fields) {
  auto* text = fields->Add();
  text->set_field_name("Nickname");
  text->mutable_text()->set_content("Bob \"the\" builder");
  auto* totp = fields->Add();
  totp->set_field_name("2FA");
  totp->mutable_totp()->set_totp_uri("otpauth://totp/x?secret=JBSWY3DPEHPK3PXP");
  auto* hidden = fields->Add();
  hidden->set_field_name("PIN");
  hidden->mutable_hidden()->set_content("4242");
  auto* stamp = fields->Add();
  stamp->set_field_name("Born");
  stamp->mutable_timestamp()->mutable_timestamp()->set_seconds(-86400);
}

inline void add_section(google::protobuf::RepeatedPtrField<pb::CustomSection>* sections, const std::string& name) {
  auto* s = sections->Add();
  s->set_section_name(name);
  add_extra_fields(s->mutable_section_fields());
}

inline pb::Item base_item(const std::string& title) {
  pb::Item item;
  item.mutable_metadata()->set_name(title);
  item.mutable_metadata()->set_note("note with ünïcode and a line\nbreak");
  item.mutable_metadata()->set_item_uuid("0c1d2e3f-4a5b-6c7d-8e9f-a0b1c2d3e4f5");
  add_extra_fields(item.mutable_extra_fields());
  return item;
}

inline pb::Item sample_note() {
  pb::Item item = base_item("A note");
  item.mutable_content()->mutable_note();
  return item;
}

inline pb::Item sample_login() {
  pb::Item item = base_item("A login");
  item.mutable_metadata()->set_custom_icon(std::string("\x00\x11\xff", 3));
  auto* login = item.mutable_content()->mutable_login();
  login->set_item_email("user@example.com");
  login->set_password("correct horse battery staple");
  login->add_urls("https://example.com");
  login->add_urls("");
  login->set_totp_uri("otpauth://totp/Example:user?secret=JBSWY3DPEHPK3PXP");
  auto* pk = login->add_passkeys();
  pk->set_key_id("key-1");
  pk->set_content(std::string("\x00\x01\x02\xfe", 4));
  pk->set_domain("example.com");
  pk->set_rp_id("example.com");
  pk->set_rp_name("Example");
  pk->set_user_name("user");
  pk->set_user_display_name("User Name");
  pk->set_user_id("uid");
  pk->set_create_time(4294967295u);
  pk->set_note("passkey note");
  pk->set_credential_id(std::string("\xca\xfe", 2));
  pk->set_user_handle("");
  auto* cd = pk->mutable_creation_data();
  cd->set_os_name("Linux");
  cd->set_os_version("6.1");
  cd->set_device_name("desk");
  cd->set_app_version("cli@2.8.1");
  login->set_item_username("user");
  auto* af = login->add_autofill_urls();
  af->set_url("https://example.com/login");
  af->set_mode(pb::AutofillUrl::ExactPath);
  auto* android = item.mutable_platform_specific()->mutable_android();
  auto* app = android->add_allowed_apps();
  app->set_package_name("com.example.app");
  app->add_hashes("AB:CD");
  app->add_hashes("EF:01");
  app->set_app_name("Example");
  return item;
}

inline pb::Item sample_alias() {
  pb::Item item = base_item("An alias");
  item.mutable_content()->mutable_alias();
  return item;
}

inline pb::Item sample_credit_card() {
  pb::Item item = base_item("A card");
  auto* card = item.mutable_content()->mutable_credit_card();
  card->set_cardholder_name("A. Holder");
  card->set_card_type(pb::AmericanExpress);
  card->set_number("378282246310005");
  card->set_verification_number("1234");
  card->set_expiration_date("2030-01");
  card->set_pin("9876");
  return item;
}

inline pb::Item sample_identity() {
  pb::Item item = base_item("An identity");
  auto* id = item.mutable_content()->mutable_identity();
  const google::protobuf::Descriptor* d = id->GetDescriptor();
  const google::protobuf::Reflection* r = id->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (f->type() == google::protobuf::FieldDescriptor::TYPE_STRING) r->SetString(id, f, "v-" + f->name());
  }
  add_extra_fields(id->mutable_extra_personal_details());
  add_extra_fields(id->mutable_extra_address_details());
  add_extra_fields(id->mutable_extra_contact_details());
  add_extra_fields(id->mutable_extra_work_details());
  add_section(id->mutable_extra_sections(), "More");
  return item;
}

inline pb::Item sample_ssh_key() {
  pb::Item item = base_item("A key");
  auto* key = item.mutable_content()->mutable_ssh_key();
  key->set_private_key("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==\n-----END OPENSSH PRIVATE KEY-----\n");
  key->set_public_key("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI user@host");
  add_section(key->mutable_sections(), "Hosts");
  return item;
}

inline pb::Item sample_wifi() {
  pb::Item item = base_item("A network");
  auto* wifi = item.mutable_content()->mutable_wifi();
  wifi->set_ssid("home");
  wifi->set_password("wifi password");
  wifi->set_security(pb::WPA3);
  add_section(wifi->mutable_sections(), "Router");
  return item;
}

inline pb::Item sample_custom() {
  pb::Item item = base_item("A custom item");
  auto* custom = item.mutable_content()->mutable_custom();
  add_section(custom->mutable_sections(), "One");
  add_section(custom->mutable_sections(), "");
  return item;
}

inline std::vector<std::pair<std::string, pb::Item>> sample_items() {
  return {{"Note", sample_note()},         {"Login", sample_login()},     {"Alias", sample_alias()},
          {"CreditCard", sample_credit_card()}, {"Identity", sample_identity()}, {"SshKey", sample_ssh_key()},
          {"Wifi", sample_wifi()},         {"Custom", sample_custom()}};
}

}  // namespace ostrel::kivo_types::testing
