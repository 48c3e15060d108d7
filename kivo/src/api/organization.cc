#include "kivo/api/organization.h"

namespace kivo::api {

namespace {

template <class E>
base::Result<E> code_in(std::uint8_t code, std::uint8_t last, std::string_view name) {
  if (code <= last) return static_cast<E>(code);
  return base::fail("Invalid " + std::string(name) + " value: " + std::to_string(code));
}

bool exceeds_min(std::int32_t length, const std::optional<std::uint32_t>& min) {
  return min && static_cast<std::int64_t>(length) < static_cast<std::int64_t>(*min);
}

bool exceeds_max(std::int32_t length, const std::optional<std::uint32_t>& max) {
  return max && static_cast<std::int64_t>(length) > static_cast<std::int64_t>(*max);
}

bool required(const std::optional<bool>& rule) { return rule.value_or(false); }

void write_breach_count(base::json::Writer& w, const BreachCount& c) {
  w.begin_object();
  w.key("breach_email_count");
  w.integer(c.breach_email_count);
  w.key("total_breach_count");
  w.integer(c.total_breach_count);
  w.end_object();
}

}  // namespace

base::Result<OrganizationShareMode> organization_share_mode_from_int(std::uint8_t code) {
  return code_in<OrganizationShareMode>(code, 1, "OrganizationShareMode");
}

base::Result<OrganizationExportMode> organization_export_mode_from_int(std::uint8_t code) {
  return code_in<OrganizationExportMode>(code, 1, "OrganizationExportMode");
}

base::Result<OrganizationVaultCreateMode> organization_vault_create_mode_from_int(std::uint8_t code) {
  return code_in<OrganizationVaultCreateMode>(code, 2, "OrganizationVaultCreateMode");
}

base::Result<OrganizationAliasCreateMode> organization_alias_create_mode_from_int(std::uint8_t code) {
  return code_in<OrganizationAliasCreateMode>(code, 1, "OrganizationAliasCreateMode");
}

base::Result<OrganizationPasswordPolicy> PasswordPolicyCodec::read(base::json::Reader& r) {
  auto is_null = r.read_null();
  if (!is_null) return std::unexpected(std::move(is_null.error()));
  if (*is_null) return OrganizationPasswordPolicy{};
  return base::json::read_record<OrganizationPasswordPolicy>(r);
}

base::Result<void> check_password_policy(const PasswordPolicyRequest& request,
                                         const OrganizationPasswordPolicy& policy) {
  if (request.kind == PasswordPolicyRequest::Kind::Memorable) {
    if (!policy.memorable_password_allowed) {
      return base::fail("Your organization does not allow generating memorable passwords");
    }
    if (exceeds_min(request.length, policy.memorable_password_min_words)) {
      return base::fail("Your organization requires memorable passwords to have at least " +
                        std::to_string(*policy.memorable_password_min_words) + " words");
    }
    if (exceeds_max(request.length, policy.memorable_password_max_words)) {
      return base::fail("Your organization requires memorable passwords to have at most " +
                        std::to_string(*policy.memorable_password_max_words) + " words");
    }
    if (required(policy.memorable_password_must_capitalize) && !request.capitalize) {
      return base::fail("Your organization requires memorable passwords to capitalise words");
    }
    if (required(policy.memorable_password_must_include_numbers) && !request.include_numbers) {
      return base::fail("Your organization requires memorable passwords to include numbers");
    }
    return {};
  }
  if (!policy.random_password_allowed) return base::fail("Your organization does not allow generating random passwords");
  if (exceeds_min(request.length, policy.random_password_min_length)) {
    return base::fail("Your organization requires random passwords to be at least " +
                      std::to_string(*policy.random_password_min_length) + " characters long");
  }
  if (exceeds_max(request.length, policy.random_password_max_length)) {
    return base::fail("Your organization requires random passwords to be at most " +
                      std::to_string(*policy.random_password_max_length) + " characters long");
  }
  if (required(policy.random_password_must_include_numbers) && !request.include_numbers) {
    return base::fail("Your organization requires random passwords to include numbers");
  }
  if (required(policy.random_password_must_include_symbols) && !request.include_symbols) {
    return base::fail("Your organization requires random passwords to include symbols");
  }
  if (required(policy.random_password_must_include_uppercase) && !request.include_uppercase) {
    return base::fail("Your organization requires random passwords to include uppercase characters");
  }
  return {};
}

void write_report_output(base::json::Writer& w, const Report& report) {
  w.begin_object();
  w.key("member_reports");
  w.begin_array();
  for (const MemberReport& m : report.member_reports) {
    w.begin_object();
    w.key("primary_email");
    w.string(m.primary_email);
    w.key("custom_email_breach_count");
    write_breach_count(w, m.custom_email_breach_count);
    w.key("address_breach_count");
    write_breach_count(w, m.address_breach_count);
    w.key("items_report");
    w.begin_object();
    w.key("owned_vault_count");
    w.integer(m.items_report.owned_vault_count);
    w.key("owned_item_count");
    w.integer(m.items_report.owned_item_count);
    w.key("accessible_vault_count");
    w.integer(m.items_report.accessible_vault_count);
    w.key("accessible_item_count");
    w.integer(m.items_report.accessible_item_count);
    w.end_object();
    w.key("monitor_report");
    if (m.monitor_report) {
      const MonitorReport& r = *m.monitor_report;
      w.begin_object();
      w.key("user_id");
      w.integer(r.user_id);
      w.key("organization_id");
      w.integer(r.organization_id);
      w.key("reused_passwords");
      w.integer(r.reused_passwords);
      w.key("inactive_2fa");
      w.integer(r.inactive_2fa);
      w.key("excluded_items");
      w.integer(r.excluded_items);
      w.key("weak_passwords");
      w.integer(r.weak_passwords);
      w.key("compromised_passwords");
      w.integer(r.compromised_passwords);
      w.key("report_time");
      w.integer(r.report_time);
      w.key("client_version");
      w.string(r.client_version);
      w.end_object();
    } else {
      w.null();
    }
    w.key("last_activity_time");
    if (m.last_activity_time) {
      w.integer(*m.last_activity_time);
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  w.key("total_member_count");
  w.integer(report.total_member_count);
  w.end_object();
}

GroupListEntry group_list_entry(const GroupResponse& group) {
  std::optional<std::string> email;
  if (group.address) email = group.address->email;
  return GroupListEntry{group.id, group.name, std::move(email)};
}

std::string serialize_group_list(const std::vector<GroupListEntry>& groups) {
  base::json::Writer w(base::json::Style::Pretty);
  w.begin_object();
  w.key("groups");
  base::json::Codec<std::vector<GroupListEntry>>::write(w, groups);
  w.end_object();
  return w.take();
}

}  // namespace kivo::api
