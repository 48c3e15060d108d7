/*
 * Checks how an update manifest is read, first as plain JSON and then together with its detached
 * signature. The JSON cases build most of their text with release(), which makes one entry whose
 * version, address or digest a case can spoil; the signature cases start from stored files, since
 * a signature covers exact bytes. In both tables an empty field picks the branch of the test body:
 * no wanted version means an error, no wanted error means success.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/encoding.h"
#include "base/error_text.h"
#include "kivo_cli_config.h"
#include "update/manifest.h"

namespace kivo::cli {
namespace {

// Binary mode keeps the bytes as they were signed. A missing file gives an empty string and no
// error here, so it shows up later as a failing case.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KIVO_SOURCE_DIR) + "/kivo-cli/testdata/update/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string key_file(const std::string& name) {
  std::ifstream in(std::string(KIVO_SOURCE_DIR) + "/tests/service/keys/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kDigest(64, 'a');

// One entry with a single platform. The doubled braces are how fmt writes a literal brace.
std::string release(std::string_view version, std::string_view url = "https://d.example/k",
                    std::string_view sha = kDigest) {
  return fmt::format(R"({{"version": "{}", "downloads": {{"linux-x86_64": {{"url": "{}", "size": 3, "sha256": "{}"}}}}}})",
                     version, url, sha);
}

// The unnamed namespace keeps this type apart from the ParseCase of the update check tests, which
// has other fields.
struct ParseCase {
  const char* name;
  std::string text;
  std::string want_version;  // empty: an error
  std::string want_error;    // the error with its causes
};

// GoogleTest finds this through the namespace of the type and prints the case by its name, not as
// raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseManifest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseManifest, Reads) {
  const ParseCase& c = GetParam();
  auto got = parse_manifest(c.text);
  if (c.want_version.empty()) {
    ASSERT_FALSE(got.has_value());
    // The whole chain is compared, so the parser's own message and position count too.
    EXPECT_EQ(base::format_with_causes(got.error()), c.want_error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << base::format_with_causes(got.error());
  EXPECT_EQ(got->format_version, 1);
  EXPECT_EQ(got->version, c.want_version);
  // A null pointer has to stop the test here, because the next line reads through it.
  ASSERT_NE(got->newest(), nullptr);
  EXPECT_EQ(got->newest()->version, c.want_version);
}

// In the list of three the newest stands in the middle, so taking the first or the last entry
// would fail, and the unknown notes field is passed over. The column numbers count characters of
// the built text: 23 is the closing brace of the text without a format, and 133 is the last
// character of -1. Changing the text of those cases in front of that point moves them.
INSTANTIATE_TEST_SUITE_P(
    All, ParseManifest,
    testing::Values(
        ParseCase{"One", R"({"formatVersion": 1, "kivoCliVersions": [)" + release("2.9.0") + "]}", "2.9.0", ""},
        ParseCase{"NewestOfSeveral",
                  R"({"kivoCliVersions": [)" + release("2.9.0-beta.2") + "," + release("2.10.0") + "," +
                      release("2.9.0") + R"(], "formatVersion": 1, "notes": {"later": true}})",
                  "2.10.0", ""},
        ParseCase{"PreReleaseBelowRelease",
                  R"({"formatVersion": 1, "kivoCliVersions": [)" + release("3.0.0-rc.1") + "," + release("2.9.0") +
                      "]}",
                  "3.0.0-rc.1", ""},
        // The header decides before the rest is looked at.
        ParseCase{"UnknownFormat", R"({"formatVersion": 2, "kivoCliVersions": "whatever"})", "",
                  "Unsupported manifest format version 2. Please upgrade kivo-cli manually."},
        ParseCase{"NoFormat", R"({"kivoCliVersions": []})", "",
                  "Failed to parse manifest JSON: missing field `formatVersion` at line 1 column 23"},
        ParseCase{"NotJson", "<html>", "", "Failed to parse manifest JSON: expected value at line 1 column 1"},
        ParseCase{"NoReleases", R"({"formatVersion": 1, "kivoCliVersions": []})", "",
                  "Invalid manifest: no release is listed"},
        ParseCase{"NotAVersion", R"({"formatVersion": 1, "kivoCliVersions": [)" + release("latest") + "]}", "",
                  "Invalid manifest: \"latest\" is not a version"},
        ParseCase{"PlainHttp",
                  R"({"formatVersion": 1, "kivoCliVersions": [)" + release("2.9.0", "http://d.example/k") + "]}", "",
                  "Invalid manifest: the download of 2.9.0 for linux-x86_64 is not an https address"},
        ParseCase{"ShortDigest",
                  R"({"formatVersion": 1, "kivoCliVersions": [)" + release("2.9.0", "https://d.example/k", "abc") +
                      "]}",
                  "", "Invalid manifest: the SHA-256 of 2.9.0 for linux-x86_64 is not 64 lower-case hex digits"},
        ParseCase{"UpperCaseDigest",
                  R"({"formatVersion": 1, "kivoCliVersions": [)" +
                      release("2.9.0", "https://d.example/k", std::string(64, 'A')) + "]}",
                  "", "Invalid manifest: the SHA-256 of 2.9.0 for linux-x86_64 is not 64 lower-case hex digits"},
        ParseCase{"NegativeSize",
                  R"({"formatVersion": 1, "kivoCliVersions": [{"version": "2.9.0", "downloads": {"linux-x86_64": )"
                  R"({"url": "https://d.example/k", "size": -1, "sha256": ")" +
                      kDigest + R"("}}}]})",
                  "",
                  "Failed to parse manifest JSON: invalid value: integer `-1`, expected u64 at line 1 column 133"}),
    [](const auto& i) { return std::string(i.param.name); });

struct SignatureCase {
  const char* name;
  std::string manifest;
  std::string signature;
  std::string key;
  std::string want_error;  // empty: verified
};

void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.name; }

class ManifestSignature : public testing::TestWithParam<SignatureCase> {};

TEST_P(ManifestSignature, Checks) {
  const SignatureCase& c = GetParam();
  auto got = read_signed_manifest(base::as_bytes(c.manifest), base::as_bytes(c.signature), c.key);
  if (c.want_error.empty()) {
    ASSERT_TRUE(got.has_value()) << base::format_with_causes(got.error());
    EXPECT_EQ(got->version, "2.9.0");
    return;
  }
  ASSERT_FALSE(got.has_value());
  // Just the start is compared, so the detail after "Invalid manifest signature: " may vary with
  // the cause.
  EXPECT_TRUE(base::format_with_causes(got.error()).starts_with(c.want_error)) << base::format_with_causes(got.error());
}

// The new version has the same length and form as the old one, so the signature has to give the
// change away. If the fixture lacked 2.9.0, find would give npos and replace would throw.
std::string tampered() {
  std::string text = fixture("manifest.json");
  text.replace(text.find("2.9.0"), 5, "9.9.0");
  return text;
}

// Each failing case differs from Binary in one input, the manifest, the signature or the key, so
// its error can be traced to that input. Armored and Binary show that the same call takes either
// form of signature file.
INSTANTIATE_TEST_SUITE_P(
    All, ManifestSignature,
    testing::Values(
        SignatureCase{"Armored", fixture("manifest.json"), fixture("manifest.json.asc.sig"),
                      key_file("release_public_key.asc"), ""},
        SignatureCase{"Binary", fixture("manifest.json"), fixture("manifest.json.sig"),
                      key_file("release_public_key.asc"), ""},
        SignatureCase{"BuiltInTestKey", fixture("manifest.json"), fixture("manifest.json.sig"),
                      std::string(config::kReleaseKey), ""},
        SignatureCase{"TamperedManifest", tampered(), fixture("manifest.json.sig"), key_file("release_public_key.asc"),
                      "Invalid manifest signature: "},
        SignatureCase{"OtherKeysSignature", fixture("manifest.json"), fixture("manifest.json.other.sig"),
                      key_file("release_public_key.asc"), "Invalid manifest signature: "},
        SignatureCase{"NotASignature", fixture("manifest.json"), "not a signature", key_file("release_public_key.asc"),
                      "Invalid manifest signature: "},
        SignatureCase{"EmptySignature", fixture("manifest.json"), "", key_file("release_public_key.asc"),
                      "Invalid manifest signature: "},
        SignatureCase{"NoKeyBuiltIn", fixture("manifest.json"), fixture("manifest.json.sig"), "",
                      "This build trusts no release key"},
        SignatureCase{"KeyOfAnotherService", fixture("manifest.json"), fixture("manifest.json.sig"),
                      key_file("srp_modulus_public_key.asc"), "Invalid manifest signature: "}),
    [](const auto& i) { return std::string(i.param.name); });

// The suffix goes after the whole address, so the manifest of each track has a signature address
// of its own.
TEST(ManifestSignatureUrl, AppendsTheSuffix) {
  EXPECT_EQ(manifest_signature_url("https://h/download/kivo-cli/versions.json"),
            "https://h/download/kivo-cli/versions.json.sig");
}

}  // namespace
}  // namespace kivo::cli
