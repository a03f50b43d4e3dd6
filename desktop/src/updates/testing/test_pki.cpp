/*
 * Makes a self-signed authority and a server certificate signed by it, and writes them as PEM
 * files. new_cert() builds both kinds, choosing the extensions by whether an issuer is given. The
 * authority has to come first, since its name and key go into the server certificate. A failure in
 * a checked step aborts the process, so callers get no error to handle.
 */
#include "desktop/src/updates/testing/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace zarim::testing {

namespace {

[[noreturn]] void pki_step_failed(const char* what) {
  std::fprintf(stderr, "test PKI: %s failed\n", what);
  std::abort();
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key new_key() {
  Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) pki_step_failed("key generation");
  return key;
}

// Takes the value in OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext
// stores a copy, so the extension made here is freed afterwards.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || X509_add_ext(cert, ext, -1) != 1) pki_step_failed("certificate extension");
  X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new(), &X509_free);
  if (!cert) pki_step_failed("certificate");
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past keeps the certificate valid under a small clock difference; it
  // expires a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Without an issuer the certificate names itself as issuer. Its subject must be filled in before
  // this point, or the issuer name copied below would be empty.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients that connect by IP address match it against this entry rather than the common name.
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) pki_step_failed("signing");
  return cert;
}

void write_cert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f || PEM_write_X509(f, cert) != 1) pki_step_failed("writing a certificate");
  std::fclose(f);
}

}  // namespace

TestPki make_test_pki(const std::filesystem::path& dir) {
  // The authority's key stays in memory and is gone after this function returns, so no further
  // certificates can be issued from it.
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "zarim test authority", 1, nullptr, nullptr);
  Key server_key = new_key();
  Cert server = new_cert(server_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get());

  TestPki pki{(dir / "ca.pem").string(), (dir / "server.pem").string(), (dir / "server.key").string()};
  write_cert(pki.ca_file, ca.get());
  write_cert(pki.cert_file, server.get());
  FILE* f = std::fopen(pki.key_file.c_str(), "w");
  // The null cipher writes the key unencrypted, so loading it needs no passphrase.
  if (!f || PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) pki_step_failed("writing a key");
  std::fclose(f);
  return pki;
}

}  // namespace zarim::testing
