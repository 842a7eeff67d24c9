#pragma once
// Test certificates made at run time with OpenSSL's library, for HTTPS against fake_cloud on
// loopback: a CA, a server certificate for "localhost" it signed, one for "localhost" signed by
// another CA, and one of the first CA for another name. Header only; link OpenSSL::Crypto.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>

namespace test_certs {

struct Files {
  std::string caCert;                       // the CA to trust (SSL_CERT_FILE)
  std::string serverCert, serverKey;        // localhost, signed by the CA
  std::string otherCaCert, otherCaKey;      // localhost, signed by another CA
  std::string wrongNameCert, wrongNameKey;  // "elsewhere.test", signed by the CA
};

namespace detail {

inline EVP_PKEY *newKey() { return EVP_EC_gen("P-256"); }

inline bool addExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `name` with `key`, signed by (issuer, issuerKey); self-signed without issuer.
inline X509 *makeCert(const std::string &name, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuerKey, bool ca, long serial) {
  X509 *cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME *subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject);
  bool ok = true;
  if (ca) {
    ok = addExtension(cert, issuer ? issuer : cert, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert, issuer ? issuer : cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = addExtension(cert, issuer, NID_basic_constraints, "CA:FALSE") &&
         addExtension(cert, issuer, NID_subject_alt_name, ("DNS:" + name).c_str()) &&
         addExtension(cert, issuer, NID_ext_key_usage, "serverAuth");
  }
  if (!ok || X509_sign(cert, issuer ? issuerKey : key, EVP_sha256()) <= 0) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

inline bool writeCert(const std::string &path, X509 *cert) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = PEM_write_X509(f, cert) == 1;
  return std::fclose(f) == 0 && ok;
}

inline bool writeKey(const std::string &path, EVP_PKEY *key) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace detail

// Writes every file into `dir`; false when one could not be made.
inline bool make(const std::string &dir, Files &files) {
  using namespace detail;
  EVP_PKEY *caKey = newKey(), *otherKey = newKey(), *serverKey = newKey(), *otherServerKey = newKey(),
           *wrongKey = newKey();
  X509 *ca = makeCert("Vaviviz Test CA", caKey, nullptr, nullptr, true, 1);
  X509 *other = makeCert("Another Test CA", otherKey, nullptr, nullptr, true, 2);
  X509 *server = ca ? makeCert("localhost", serverKey, ca, caKey, false, 3) : nullptr;
  X509 *otherServer = other ? makeCert("localhost", otherServerKey, other, otherKey, false, 4) : nullptr;
  X509 *wrong = ca ? makeCert("elsewhere.test", wrongKey, ca, caKey, false, 5) : nullptr;
  files.caCert = dir + "/ca.pem";
  files.serverCert = dir + "/server.pem";
  files.serverKey = dir + "/server.key";
  files.otherCaCert = dir + "/other_ca_server.pem";
  files.otherCaKey = dir + "/other_ca_server.key";
  files.wrongNameCert = dir + "/wrong_name.pem";
  files.wrongNameKey = dir + "/wrong_name.key";
  bool ok = ca && other && server && otherServer && wrong && writeCert(files.caCert, ca) &&
            writeCert(files.serverCert, server) && writeKey(files.serverKey, serverKey) &&
            writeCert(files.otherCaCert, otherServer) && writeKey(files.otherCaKey, otherServerKey) &&
            writeCert(files.wrongNameCert, wrong) && writeKey(files.wrongNameKey, wrongKey);
  for (X509 *c : {ca, other, server, otherServer, wrong}) X509_free(c);
  for (EVP_PKEY *k : {caKey, otherKey, serverKey, otherServerKey, wrongKey}) EVP_PKEY_free(k);
  return ok;
}

}  // namespace test_certs
