// The site's TLS identity: a certificate and key the administrator put in
// place, or a self-signed pair made at the first start and kept 0600.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "logging/logging.h"
#include "util/util.h"
#include "webserver/webserver.h"

namespace kv::webserver {
namespace {

constexpr int kValidDays = 3650;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

util::Result<Key> MakeKey() {
  Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) return util::Fail("cannot make a key");
  return key;
}

bool AddExtension(X509* certificate, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

util::Result<Certificate> SelfSigned(EVP_PKEY* key, const std::string& host_name) {
  Certificate certificate(X509_new(), &X509_free);
  if (!certificate) return util::Fail("cannot make a certificate");
  X509_set_version(certificate.get(), 2);
  // A random serial, so a browser that saw an earlier one does not mix them up.
  ASN1_INTEGER* serial = X509_get_serialNumber(certificate.get());
  BIGNUM* random = BN_new();
  BN_rand(random, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(random, serial);
  BN_free(random);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 60L * 60 * 24 * kValidDays);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(host_name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  const std::string alt_names = fmt::format("DNS:{},DNS:localhost", host_name);
  if (!AddExtension(certificate.get(), NID_subject_alt_name, alt_names) ||
      !AddExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE"))
    return util::Fail("cannot name the certificate");
  if (X509_sign(certificate.get(), key, EVP_sha256()) == 0) return util::Fail("cannot sign the certificate");
  return certificate;
}

template <class Write>
util::Result<std::string> Pem(Write write) {
  Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || write(bio.get()) != 1) return util::Fail("cannot write PEM");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

// The file, made new with mode 0600 (never through a link another user put there).
util::Status WritePrivate(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  ::unlink(temporary.c_str());
  const util::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return util::Fail(fmt::format("create {}: {}", temporary, util::ErrnoText(errno)));
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd.get()) != 0 ||
      ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return util::Fail(fmt::format("write {}: {}", path, util::ErrnoText(error)));
  }
  return {};
}

util::Result<httpd::TlsIdentity> MakeIdentity(const std::string& host_name) {
  auto key = MakeKey();
  if (!key) return std::unexpected(key.error());
  auto certificate = SelfSigned(key->get(), host_name);
  if (!certificate) return std::unexpected(certificate.error());
  auto certificate_pem = Pem([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate->get()); });
  auto key_pem = Pem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key->get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!certificate_pem || !key_pem) return util::Fail("cannot write the new certificate as PEM");
  return httpd::TlsIdentity{*certificate_pem, *key_pem};
}

}  // namespace

util::Result<httpd::TlsIdentity> LoadOrMakeIdentity(const std::string& certificate_path, const std::string& key_path,
                                                    const std::string& host_name) {
  auto certificate = util::ReadFile(certificate_path);
  auto key = util::ReadFile(key_path);
  if (certificate && key) return httpd::TlsIdentity{*certificate, *key};
  if (::access(certificate_path.c_str(), F_OK) == 0 || ::access(key_path.c_str(), F_OK) == 0)
    return util::Fail(fmt::format("{} or {} cannot be read; neither is replaced", certificate_path, key_path));
  auto made = MakeIdentity(host_name.empty() ? "kalvesta-edge" : host_name);
  if (!made) return made;
  if (auto written = WritePrivate(key_path, made->key_pem); !written) return std::unexpected(written.error());
  if (auto written = WritePrivate(certificate_path, made->certificate_pem); !written)
    return std::unexpected(written.error());
  logging::Info("Made the web site's TLS certificate {} for {}", certificate_path, host_name);
  return made;
}

}  // namespace kv::webserver
