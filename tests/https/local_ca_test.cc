// The local certificate authority: its files, loading them back, and the leaf
// certificates and TLS contexts it makes for intercepted hosts.

#include "https/local_ca.h"

#include <string.h>
#include <sys/stat.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_support.h"
#include "platform/data_folders.h"
#include "platform/text.h"

namespace cvie::https {
namespace {

namespace fs = std::filesystem;
using cvie::testing::ReadFile;
using cvie::testing::ScopedCvieRoot;
using cvie::testing::WriteFile;

// A CA made with the openssl command line (valid until 2126), with the SPKI
// hash that command line printed for it.
const char kFixtureKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgacmOYPKDOddUYgOA\n"
    "YLXEh2FeCgwwMjfrS4EWzkR/EoihRANCAATKIPGhI3bykzgpPP+1PwEIzhjOSzrz\n"
    "w/xsuwhSo1Y0FhXWEuHsaCG/w+5usGsstQokeNWP48x7TY0iKkFefovb\n"
    "-----END PRIVATE KEY-----\n";
const char kFixtureCert[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBkTCCATegAwIBAgIUJEqO51ZXVMMPtAi6/2tg6A2ScxAwCgYIKoZIzj0EAwIw\n"
    "FTETMBEGA1UEAwwKRml4dHVyZSBDQTAgFw0yNjEyMTAwNjIyMDdaGA8yMTI2MTEx\n"
    "NjA2MjIwN1owFTETMBEGA1UEAwwKRml4dHVyZSBDQTBZMBMGByqGSM49AgEGCCqG\n"
    "SM49AwEHA0IABMog8aEjdvKTOCk8/7U/AQjOGM5LOvPD/Gy7CFKjVjQWFdYS4exo\n"
    "Ib/D7m6wayy1CiR41Y/jzHtNjSIqQV5+i9ujYzBhMB0GA1UdDgQWBBQDfTqyY24Y\n"
    "M9+1XGHxWshezrgpjTAfBgNVHSMEGDAWgBQDfTqyY24YM9+1XGHxWshezrgpjTAP\n"
    "BgNVHRMBAf8EBTADAQH/MA4GA1UdDwEB/wQEAwICBDAKBggqhkjOPQQDAgNIADBF\n"
    "AiEAwZ+Fl3t5+BojarYEoybMi+u3ryfPFRkCW0XkaWRPiywCICAbS0oj1X+xaMZ1\n"
    "ygHopsrqVeL+uatg8f3pe8E1t/ah\n"
    "-----END CERTIFICATE-----\n";
const char kFixtureSpki[] = "LAztWGb52wVAqIRDDUGpuSfqA4vf31iEx6E1/zG2smw=";
// A matching key and self-signed certificate with CA:FALSE.
const char kNotCaKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgAGccw3HlIHUM6FVQ\n"
    "Pe5fHz0G0gSx46u604FoGuL5WNChRANCAAQPghvetxRoCizw72lvvGNgCT/DS/uo\n"
    "MvDiYxIOhd/uck4PvEdiNT0AlPjqDSTF1GIsk6UHn3hjCP2ESCqM0pFb\n"
    "-----END PRIVATE KEY-----\n";
const char kNotCaCert[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBijCCATCgAwIBAgIUNqNc6+on3nmCPZ7PRANoXBn5JJAwCgYIKoZIzj0EAwIw\n"
    "EzERMA8GA1UEAwwIbm90IGEgY2EwIBcNMjYxMjEwMDYyMzM0WhgPMjEyNjExMTYw\n"
    "NjIzMzRaMBMxETAPBgNVBAMMCG5vdCBhIGNhMFkwEwYHKoZIzj0CAQYIKoZIzj0D\n"
    "AQcDQgAED4Ib3rcUaAos8O9pb7xjYAk/w0v7qDLw4mMSDoXf7nJOD7xHYjU9AJT4\n"
    "6g0kxdRiLJOlB594Ywj9hEgqjNKRW6NgMF4wHQYDVR0OBBYEFOSOIlKOHqeWwvpV\n"
    "64BFpqfsjyONMB8GA1UdIwQYMBaAFOSOIlKOHqeWwvpV64BFpqfsjyONMAwGA1Ud\n"
    "EwEB/wQCMAAwDgYDVR0PAQH/BAQDAgeAMAoGCCqGSM49BAMCA0gAMEUCIQD84taq\n"
    "I1IX1/4a2jddBS5YLK0yKzIvq0uAR+UvSNtGQgIgKLHOPSSLfZL3IRaG2tgbHvLk\n"
    "dnmfe5lPYIXytZlfjYU=\n"
    "-----END CERTIFICATE-----\n";
// A key that belongs to no certificate here.
const char kOtherKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgqT/PwAMaeWXmf8id\n"
    "NwChVn5DEPe1CVfu8YIcwP0zNMyhRANCAART0LhVafADs6Pk98XRVTzBu9MNj9l1\n"
    "65V3uh4f/kT8mvwJ9YDk7i1sucpPrNayGbMye/QNbE+51W8158+vu6TI\n"
    "-----END PRIVATE KEY-----\n";

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

X509Ptr ParseCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return X509Ptr(cert);
}

PkeyPtr ParseKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return PkeyPtr(key);
}

std::string NameEntry(X509_NAME* name, int nid) {
  char buffer[256] = {0};
  if (X509_NAME_get_text_by_NID(name, nid, buffer, sizeof buffer) < 0) return "";
  return buffer;
}

// Seconds from now to `time` (negative in the past).
long SecondsFromNow(const ASN1_TIME* time) {
  int days = 0;
  int seconds = 0;
  ASN1_TIME_diff(&days, &seconds, nullptr, time);
  return days * 86400L + seconds;
}

// True when `time` is `days` days from now, give or take the minute a test
// may take.
bool IsDaysFromNow(const ASN1_TIME* time, long days) {
  const long delta = SecondsFromNow(time) - days * 86400L;
  return delta <= 0 && delta > -60;
}

// Checks `leaf` the way a browser would: chain to `ca`, for server use.
int VerifyLeaf(X509* leaf, X509* ca) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx), X509_V_FLAG_X509_STRICT);
  int ok = X509_verify_cert(ctx);
  int result = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return result;
}

class LocalCaTest : public ::testing::Test {
 protected:
  LocalCaTest() { platform::ResetDataFolderCacheForTesting(); }
  ~LocalCaTest() override { platform::ResetDataFolderCacheForTesting(); }

  fs::path CertPath() const {
    return fs::path(platform::ToNarrow(LocalCaCertificatePath()));
  }
  fs::path KeyPath() const { return fs::path(platform::ToNarrow(LocalCaKeyPath())); }

  ScopedCvieRoot root_;
};

TEST_F(LocalCaTest, CreateWritesAPrivateKeyAndASelfSignedCaCertificate) {
  EXPECT_FALSE(LocalCaPresent());
  std::string error;
  ASSERT_TRUE(CreateLocalCa(365, &error)) << error;
  EXPECT_TRUE(LocalCaPresent());

  // Both files live in the per-user folder under this test's root.
  EXPECT_EQ(0u, CertPath().string().rfind(root_.path().string(), 0)) << CertPath();
  EXPECT_EQ(fs::path(platform::ToNarrow(platform::UserFolderPath())),
            KeyPath().parent_path());

  struct stat key_stat;
  ASSERT_EQ(0, stat(KeyPath().c_str(), &key_stat));
  EXPECT_EQ(0600u, key_stat.st_mode & 0777);
  struct stat cert_stat;
  ASSERT_EQ(0, stat(CertPath().c_str(), &cert_stat));
  EXPECT_EQ(0u, cert_stat.st_mode & 0022) << "the certificate is writable by others";
  EXPECT_NE(0u, cert_stat.st_mode & 0400);

  std::string cert_pem;
  std::string key_pem;
  ASSERT_TRUE(ReadFile(CertPath(), &cert_pem));
  ASSERT_TRUE(ReadFile(KeyPath(), &key_pem));
  X509Ptr cert = ParseCert(cert_pem);
  PkeyPtr key = ParseKey(key_pem);
  ASSERT_TRUE(cert);
  ASSERT_TRUE(key);

  EXPECT_EQ("Corvane Filter Local CA",
            NameEntry(X509_get_subject_name(cert.get()), NID_commonName));
  EXPECT_EQ("Corvane Filter",
            NameEntry(X509_get_subject_name(cert.get()), NID_organizationName));
  EXPECT_EQ(0, X509_NAME_cmp(X509_get_subject_name(cert.get()),
                             X509_get_issuer_name(cert.get())));
  EXPECT_EQ(1, X509_check_private_key(cert.get(), key.get()));
  EXPECT_EQ(1, X509_verify(cert.get(), key.get())) << "not self-signed with its key";
  EXPECT_EQ(NID_X9_62_prime256v1, [&] {
    char group[64] = {0};
    size_t length = 0;
    EVP_PKEY_get_group_name(key.get(), group, sizeof group, &length);
    return OBJ_sn2nid(group);
  }());

  // CA:TRUE with path length 0, both critical with the key usage.
  EXPECT_EQ(1, X509_check_ca(cert.get()));
  EXPECT_EQ(0, X509_get_pathlen(cert.get()));
  int critical = -1;
  BASIC_CONSTRAINTS* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert.get(), NID_basic_constraints, &critical, nullptr));
  ASSERT_NE(nullptr, bc);
  EXPECT_TRUE(bc->ca);
  EXPECT_EQ(1, critical);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN),
            X509_get_key_usage(cert.get()));
  ASN1_BIT_STRING* usage = static_cast<ASN1_BIT_STRING*>(
      X509_get_ext_d2i(cert.get(), NID_key_usage, &critical, nullptr));
  ASSERT_NE(nullptr, usage);
  EXPECT_EQ(1, critical);
  ASN1_BIT_STRING_free(usage);
  EXPECT_NE(nullptr, X509_get0_subject_key_id(cert.get()));

  // A random serial of about 128 bits, and the validity asked for.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  EXPECT_GE(BN_num_bits(serial), 120);
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);
  EXPECT_LE(SecondsFromNow(X509_get0_notBefore(cert.get())), 0);
  EXPECT_TRUE(IsDaysFromNow(X509_get0_notAfter(cert.get()), 365));
}

TEST_F(LocalCaTest, ValidityMustBeOneToTenYears) {
  struct Case {
    int days;
    bool ok;
  };
  const Case cases[] = {{0, false}, {-5, false}, {3651, false}, {1, true}, {3650, true}};
  for (const Case& c : cases) {
    RemoveLocalCa(nullptr);
    std::string error;
    EXPECT_EQ(c.ok, CreateLocalCa(c.days, &error)) << "days " << c.days << ": " << error;
    EXPECT_EQ(c.ok, LocalCaPresent()) << "days " << c.days;
    if (!c.ok) {
      EXPECT_NE(std::string::npos, error.find("1 to 3650")) << error;
      continue;
    }
    std::string pem;
    ASSERT_TRUE(ReadFile(CertPath(), &pem));
    X509Ptr cert = ParseCert(pem);
    ASSERT_TRUE(cert);
    EXPECT_TRUE(IsDaysFromNow(X509_get0_notAfter(cert.get()), c.days))
        << "days " << c.days;
  }
}

TEST_F(LocalCaTest, CreatingASecondTimeFailsAndKeepsTheFirst) {
  std::string error;
  ASSERT_TRUE(CreateLocalCa(365, &error)) << error;
  std::string cert_before;
  std::string key_before;
  ASSERT_TRUE(ReadFile(CertPath(), &cert_before));
  ASSERT_TRUE(ReadFile(KeyPath(), &key_before));

  EXPECT_FALSE(CreateLocalCa(365, &error));
  EXPECT_NE(std::string::npos, error.find("already exists")) << error;

  // Only the certificate left behind (say the key was deleted by hand) also
  // counts: it might be the one a browser trusts.
  fs::remove(KeyPath());
  EXPECT_FALSE(CreateLocalCa(365, &error));

  std::string cert_after;
  ASSERT_TRUE(ReadFile(CertPath(), &cert_after));
  EXPECT_EQ(cert_before, cert_after);
  EXPECT_FALSE(fs::exists(KeyPath()));
  // No temporary file is left next to them.
  for (const auto& entry : fs::directory_iterator(CertPath().parent_path())) {
    EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".tmp"))
        << entry.path();
  }
}

TEST_F(LocalCaTest, CreateMakesAMissingUserFolder) {
  ASSERT_FALSE(fs::exists(fs::path(platform::ToNarrow(platform::UserFolderPath()))));
  std::string error;
  ASSERT_TRUE(CreateLocalCa(30, &error)) << error;
  EXPECT_TRUE(fs::exists(KeyPath()));
}

TEST_F(LocalCaTest, RemoveDeletesBothFilesAndLoadThenFails) {
  std::string error;
  ASSERT_TRUE(CreateLocalCa(365, &error)) << error;
  ASSERT_NE(nullptr, LocalCa::Load(&error)) << error;

  EXPECT_TRUE(RemoveLocalCa(&error)) << error;
  EXPECT_FALSE(fs::exists(CertPath()));
  EXPECT_FALSE(fs::exists(KeyPath()));
  EXPECT_FALSE(LocalCaPresent());
  error.clear();
  EXPECT_EQ(nullptr, LocalCa::Load(&error));
  EXPECT_NE(std::string::npos, error.find("no local CA")) << error;
  // Removing again is no error: nothing is left either way.
  EXPECT_TRUE(RemoveLocalCa(&error)) << error;
}

TEST_F(LocalCaTest, ExportWritesTheSamePem) {
  std::string error;
  EXPECT_FALSE(
      ExportLocalCa(platform::ToWide((root_.path() / "none.pem").string()), &error));
  EXPECT_NE(std::string::npos, error.find("no local CA")) << error;
  EXPECT_FALSE(fs::exists(root_.path() / "none.pem"));

  ASSERT_TRUE(CreateLocalCa(365, &error)) << error;
  const fs::path out = root_.path() / "exported.pem";
  ASSERT_TRUE(ExportLocalCa(platform::ToWide(out.string()), &error)) << error;
  std::string stored;
  std::string exported;
  ASSERT_TRUE(ReadFile(CertPath(), &stored));
  ASSERT_TRUE(ReadFile(out, &exported));
  EXPECT_EQ(stored, exported);
  std::unique_ptr<LocalCa> ca = LocalCa::Load(&error);
  ASSERT_NE(nullptr, ca) << error;
  EXPECT_EQ(stored, ca->CertificatePem());

  // Exporting over an existing file replaces it.
  WriteFile(out, "old text");
  ASSERT_TRUE(ExportLocalCa(platform::ToWide(out.string()), &error)) << error;
  ASSERT_TRUE(ReadFile(out, &exported));
  EXPECT_EQ(stored, exported);
}

TEST_F(LocalCaTest, DamagedFilesFailToLoadCleanly) {
  std::string error;
  ASSERT_TRUE(CreateLocalCa(365, &error)) << error;
  std::string good_cert;
  std::string good_key;
  ASSERT_TRUE(ReadFile(CertPath(), &good_cert));
  ASSERT_TRUE(ReadFile(KeyPath(), &good_key));

  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    const char* message;
  };
  const Case cases[] = {
      {"empty key", good_cert, "", "key is damaged"},
      {"garbage key", good_cert, "not a key at all\n", "key is damaged"},
      {"truncated key", good_cert, good_key.substr(0, good_key.size() / 2), "damaged"},
      {"key of another CA", good_cert, kOtherKey, "does not belong"},
      {"oversized key", good_cert, std::string(2 << 20, 'A'), "cannot read"},
      {"garbage certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n", good_key,
       "certificate is damaged"},
      {"certificate of another CA", kFixtureCert, good_key, "does not belong"},
  };
  for (const Case& c : cases) {
    WriteFile(CertPath(), c.cert);
    WriteFile(KeyPath(), c.key);
    error.clear();
    EXPECT_EQ(nullptr, LocalCa::Load(&error)) << c.name;
    EXPECT_NE(std::string::npos, error.find(c.message)) << c.name << ": " << error;
    EXPECT_EQ(0u, ERR_peek_error()) << c.name << ": OpenSSL error left queued";
  }
  WriteFile(CertPath(), good_cert);
  WriteFile(KeyPath(), good_key);
  EXPECT_NE(nullptr, LocalCa::Load(&error)) << error;
}

TEST_F(LocalCaTest, SpkiHashMatchesTheOpensslCommandLine) {
  std::string error;
  std::unique_ptr<LocalCa> ca = LocalCa::FromPem(kFixtureCert, kFixtureKey, &error);
  ASSERT_NE(nullptr, ca) << error;
  EXPECT_EQ(kFixtureSpki, ca->SpkiSha256Base64());
  EXPECT_EQ(kFixtureCert, ca->CertificatePem());
}

TEST_F(LocalCaTest, ACertificateThatIsNoCaIsRefused) {
  std::string error;
  EXPECT_EQ(nullptr, LocalCa::FromPem(kNotCaCert, kNotCaKey, &error));
  EXPECT_NE(std::string::npos, error.find("not a CA")) << error;
}

struct HostCase {
  const char* host;
  const char* checked_name;  // what a client checks against
  bool is_ip;
};

TEST_F(LocalCaTest, LeafCertificatesVerifyForNamesAndAddresses) {
  std::string error;
  ASSERT_TRUE(CreateLocalCa(3650, &error)) << error;
  std::unique_ptr<LocalCa> ca = LocalCa::Load(&error);
  ASSERT_NE(nullptr, ca) << error;
  X509* ca_cert = const_cast<X509*>(ca->Certificate());

  const HostCase cases[] = {
      {"example.test", "example.test", false},
      {"www.Example.TEST.", "www.example.test", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"::1", "::1", true},
      {"2001:db8::5", "2001:db8::5", true},
      {"a-very-long-label-for-testing-the-common-name-limit.sub.example.test",
       "a-very-long-label-for-testing-the-common-name-limit.sub.example.test", false},
  };
  for (const HostCase& c : cases) {
    std::shared_ptr<SSL_CTX> context = ca->ServerContextFor(c.host, &error);
    ASSERT_NE(nullptr, context) << c.host << ": " << error;
    EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_min_proto_version(context.get())) << c.host;
    X509* leaf = SSL_CTX_get0_certificate(context.get());
    ASSERT_NE(nullptr, leaf) << c.host;
    EXPECT_EQ(X509_V_OK, VerifyLeaf(leaf, ca_cert))
        << c.host << ": " << X509_verify_cert_error_string(VerifyLeaf(leaf, ca_cert));
    // Browsers look at the subject alternative name only, never at the
    // common name.
    const unsigned int flags = X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;
    if (c.is_ip) {
      EXPECT_EQ(1, X509_check_ip_asc(leaf, c.checked_name, 0)) << c.host;
      EXPECT_NE(1, X509_check_host(leaf, c.checked_name, 0, flags, nullptr)) << c.host;
    } else {
      EXPECT_EQ(1, X509_check_host(leaf, c.checked_name, 0, flags, nullptr)) << c.host;
      EXPECT_NE(1, X509_check_host(leaf, "other.test", 0, flags, nullptr)) << c.host;
    }
    EXPECT_EQ(0, X509_check_ca(leaf)) << c.host;
    EXPECT_NE(0u, X509_get_extended_key_usage(leaf) & XKU_SSL_SERVER) << c.host;
    EXPECT_EQ(0, ASN1_OCTET_STRING_cmp(X509_get0_authority_key_id(leaf),
                                       X509_get0_subject_key_id(ca_cert)))
        << c.host;
    const std::string cn = NameEntry(X509_get_subject_name(leaf), NID_commonName);
    if (strlen(c.checked_name) <= 64) {
      EXPECT_EQ(c.checked_name, cn) << c.host;
    } else {
      EXPECT_EQ("", cn) << c.host;
    }
    // About 397 days: below the CA's ten years, within browsers' limit.
    EXPECT_TRUE(IsDaysFromNow(X509_get0_notAfter(leaf), 397)) << c.host;
    EXPECT_LE(SecondsFromNow(X509_get0_notBefore(leaf)), -3600 + 60) << c.host;
    // The chain handed to clients carries the CA.
    STACK_OF(X509)* chain = nullptr;
    ASSERT_EQ(1, SSL_CTX_get0_chain_certs(context.get(), &chain));
    ASSERT_EQ(1, sk_X509_num(chain)) << c.host;
    EXPECT_EQ(0, X509_cmp(ca_cert, sk_X509_value(chain, 0))) << c.host;
  }
}

TEST_F(LocalCaTest, LeafNeverOutlivesTheCa) {
  std::string error;
  ASSERT_TRUE(CreateLocalCa(30, &error)) << error;
  std::unique_ptr<LocalCa> ca = LocalCa::Load(&error);
  ASSERT_NE(nullptr, ca) << error;
  std::shared_ptr<SSL_CTX> context = ca->ServerContextFor("short.test", &error);
  ASSERT_NE(nullptr, context) << error;
  X509* leaf = SSL_CTX_get0_certificate(context.get());
  EXPECT_EQ(0, ASN1_TIME_compare(X509_get0_notAfter(leaf),
                                 X509_get0_notAfter(ca->Certificate())));
}

TEST_F(LocalCaTest, ContextsAreCachedPerHost) {
  std::string error;
  std::unique_ptr<LocalCa> ca = LocalCa::FromPem(kFixtureCert, kFixtureKey, &error);
  ASSERT_NE(nullptr, ca) << error;
  std::shared_ptr<SSL_CTX> first = ca->ServerContextFor("example.test", &error);
  ASSERT_NE(nullptr, first) << error;
  EXPECT_EQ(first, ca->ServerContextFor("example.test", &error));
  EXPECT_EQ(first, ca->ServerContextFor("EXAMPLE.test", &error));
  std::shared_ptr<SSL_CTX> other = ca->ServerContextFor("other.test", &error);
  ASSERT_NE(nullptr, other) << error;
  EXPECT_NE(first, other);
}

TEST_F(LocalCaTest, HostsThatAreNoNamesAreRefused) {
  std::string error;
  std::unique_ptr<LocalCa> ca = LocalCa::FromPem(kFixtureCert, kFixtureKey, &error);
  ASSERT_NE(nullptr, ca) << error;
  const char* const hosts[] = {
      "",        ".",          "a b.test", "bad/host", "new\nline",
      "x..test", ".lead.test", "[::1]",    "host:443", "caf\xc3\xa9.test"};
  for (const char* host : hosts) {
    error.clear();
    EXPECT_EQ(nullptr, ca->ServerContextFor(host, &error)) << "'" << host << "'";
    EXPECT_FALSE(error.empty()) << "'" << host << "'";
  }
}

// Runs a TLS handshake in memory between a context of `ca` and a client that
// trusts the CA, checks the name and offers `alpn` (wire format). Returns the
// protocol agreed ("" when none), or "failed".
std::string Handshake(SSL_CTX* server_ctx, X509* ca_cert, const std::string& host,
                      const std::string& alpn) {
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx), ca_cert);
  SSL_CTX_set_verify(client_ctx, SSL_VERIFY_PEER, nullptr);
  SSL* client = SSL_new(client_ctx);
  SSL* server = SSL_new(server_ctx);
  SSL_set_tlsext_host_name(client, host.c_str());
  SSL_set1_host(client, host.c_str());
  if (!alpn.empty()) {
    SSL_set_alpn_protos(client, reinterpret_cast<const unsigned char*>(alpn.data()),
                        static_cast<unsigned int>(alpn.size()));
  }
  BIO* client_bio = nullptr;
  BIO* server_bio = nullptr;
  BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
  SSL_set_bio(client, client_bio, client_bio);
  SSL_set_bio(server, server_bio, server_bio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  bool client_done = false;
  bool server_done = false;
  bool failed = false;
  for (int round = 0; round < 20 && !(client_done && server_done) && !failed; ++round) {
    for (SSL* ssl : {client, server}) {
      bool& done = ssl == client ? client_done : server_done;
      if (done) continue;
      int rc = SSL_do_handshake(ssl);
      if (rc == 1) {
        done = true;
      } else {
        int e = SSL_get_error(ssl, rc);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) failed = true;
      }
    }
  }
  std::string result = "failed";
  if (client_done && server_done && !failed &&
      SSL_get_verify_result(client) == X509_V_OK) {
    const unsigned char* proto = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(client, &proto, &length);
    result.assign(reinterpret_cast<const char*>(
                      proto ? proto : reinterpret_cast<const unsigned char*>("")),
                  length);
  }
  ERR_clear_error();
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(client_ctx);
  return result;
}

TEST_F(LocalCaTest, HandshakeVerifiesAndAgreesOnlyOnHttp11) {
  std::string error;
  ASSERT_TRUE(CreateLocalCa(365, &error)) << error;
  std::unique_ptr<LocalCa> ca = LocalCa::Load(&error);
  ASSERT_NE(nullptr, ca) << error;
  std::shared_ptr<SSL_CTX> context = ca->ServerContextFor("shop.example.test", &error);
  ASSERT_NE(nullptr, context) << error;
  X509* ca_cert = const_cast<X509*>(ca->Certificate());

  struct Case {
    const char* name;
    std::string alpn;
    std::string host;
    const char* expected;
  };
  const Case cases[] = {
      {"h2 and http/1.1", std::string("\x02h2\x08http/1.1", 12), "shop.example.test",
       "http/1.1"},
      {"http/1.1 only", std::string("\x08http/1.1", 9), "shop.example.test", "http/1.1"},
      {"h2 only", std::string("\x02h2", 3), "shop.example.test", ""},
      {"no ALPN", "", "shop.example.test", ""},
      {"wrong name", std::string("\x08http/1.1", 9), "bank.example.test", "failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, Handshake(context.get(), ca_cert, c.host, c.alpn)) << c.name;
  }
}

TEST_F(LocalCaTest, ConcurrentContextsForManyHosts) {
  std::string error;
  std::unique_ptr<LocalCa> ca = LocalCa::FromPem(kFixtureCert, kFixtureKey, &error);
  ASSERT_NE(nullptr, ca) << error;
  constexpr int kThreads = 8;
  constexpr int kHosts = 40;
  // Every thread asks for the same hosts in a different order, so that several
  // threads mint the same host at once.
  std::vector<std::vector<SSL_CTX*>> seen(kThreads, std::vector<SSL_CTX*>(kHosts));
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kHosts; ++i) {
        const int h = (i * 7 + t * 3) % kHosts;
        std::string e;
        std::shared_ptr<SSL_CTX> context =
            ca->ServerContextFor("host" + std::to_string(h) + ".test", &e);
        if (!context) errors[t] = e;
        seen[t][h] = context.get();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ("", errors[t]) << "thread " << t;
  for (int h = 0; h < kHosts; ++h) {
    ASSERT_NE(nullptr, seen[0][h]) << "host " << h;
    for (int t = 1; t < kThreads; ++t) {
      EXPECT_EQ(seen[0][h], seen[t][h]) << "host " << h << " thread " << t;
    }
  }
  // The cached context is the one every thread got.
  EXPECT_EQ(seen[0][5], ca->ServerContextFor("host5.test", &error).get());
}

}  // namespace
}  // namespace cvie::https
