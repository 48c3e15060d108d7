// Writes the embedded root authorities as one C++ source: their DER bytes and
// a table sorted by the subject's canonical hash, so that a verifier parses
// only the anchors a chain names.
//
//   builtin_roots_gen OUT.cc SOURCE_DIR FILE.crt...
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Root {
  unsigned long hash;
  std::vector<unsigned char> der;
};

bool read_file(const char* path, std::vector<Root>& out) {
  BIO* bio = BIO_new_file(path, "r");
  if (bio == nullptr) return false;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    int ok = 0;
    unsigned long hash = X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, &ok);
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    if (ok == 1 && len > 0) out.push_back(Root{hash, std::vector<unsigned char>(der, der + len)});
    OPENSSL_free(der);
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: builtin_roots_gen OUT.cc SOURCE_DIR FILE.crt...\n");
    return 2;
  }
  std::vector<Root> roots;
  for (int i = 3; i < argc; ++i) {
    if (!read_file(argv[i], roots)) {
      std::fprintf(stderr, "builtin_roots_gen: cannot read %s\n", argv[i]);
      return 1;
    }
  }
  if (roots.empty()) {
    std::fprintf(stderr, "builtin_roots_gen: no certificate parses in %s\n", argv[2]);
    return 1;
  }
  // Equal hashes keep the order of the files.
  std::stable_sort(roots.begin(), roots.end(), [](const Root& a, const Root& b) { return a.hash < b.hash; });

  std::string text = "// Generated from " + std::string(argv[2]) + "; do not edit.\n#include \"builtin_roots.h\"\n\n";
  text += "namespace tavik {\n\n";
  text += "extern const std::size_t kBuiltinRootsCount = " + std::to_string(roots.size()) + ";\n\n";
  text += "extern const BuiltinRoot kBuiltinRoots[] = {\n";
  std::size_t offset = 0;
  for (const Root& r : roots) {
    char line[96];
    std::snprintf(line, sizeof line, "    {0x%08lxu, %zuu, %zuu},\n", r.hash, offset, r.der.size());
    text += line;
    offset += r.der.size();
  }
  text += "};\n\nextern const unsigned char kBuiltinRootsDer[] = {\n";
  for (const Root& r : roots) {
    for (std::size_t i = 0; i < r.der.size(); ++i) {
      text += std::to_string(r.der[i]);
      text += (i % 24 == 23) ? ",\n" : ",";
    }
    text += "\n";
  }
  text += "};\n\n}  // namespace tavik\n";

  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  return out.good() ? 0 : 1;
}
