#include <gtest/gtest.h>

#include "commands/session/settings.h"

namespace kivo::cli {
namespace {

db::UserSettingRow row(std::string key, std::optional<std::string> value) {
  return db::UserSettingRow{"u1", std::move(key), std::move(value), 1};
}

TEST(SettingsView, OneLinePerSetting) {
  struct Case {
    const char* name;
    std::vector<db::UserSettingRow> rows;
    std::string want;
  };
  const Case cases[] = {
      {"NothingStored", {}, "default-vault: (not set)\ndefault-format: (not set)\n"},
      {"Both",
       {row("default_format", "json"), row("default_share_id", "S1==")},
       "default-vault: S1==\ndefault-format: json\n"},
      // A NULL value is no setting; a stored text is shown as it is, even one
      // that the format lookup drops.
      {"NullAndUnknown",
       {row("default_format", "JSON"), row("default_share_id", std::nullopt)},
       "default-vault: (not set)\ndefault-format: JSON\n"},
      {"OtherKeysIgnored", {row("telemetry", "x")}, "default-vault: (not set)\ndefault-format: (not set)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_settings_view(c.rows), c.want);
  }
}

}  // namespace
}  // namespace kivo::cli
