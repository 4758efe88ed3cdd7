// UUIDs, MAC addresses and the OID registry. OID encodings are checked against DER produced by
// openssl, an independent encoder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <vorex/errno.h>
#include <vorex/net_utils.h>
#include <vorex/oid_registry.h>
#include <vorex/uuid.h>

namespace {

std::vector<u8> bytes(const u8 *p, size_t n) { return std::vector<u8>(p, p + n); }

TEST(Uuid, ParseBothOrders) {
  const char *text = "00112233-4455-6677-8899-aabbccddeeff";
  uuid_be be;
  uuid_le le;
  ASSERT_EQ(0, uuid_be_to_bin(text, &be));
  ASSERT_EQ(0, uuid_le_to_bin(text, &le));
  EXPECT_EQ((std::vector<u8>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                             0xcc, 0xdd, 0xee, 0xff}),
            bytes(be.b, 16));
  EXPECT_EQ((std::vector<u8>{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xaa, 0xbb,
                             0xcc, 0xdd, 0xee, 0xff}),
            bytes(le.b, 16));
}

TEST(Uuid, Validation) {
  static const struct {
    const char *text;
    bool valid;
  } cases[] = {
      {"00112233-4455-6677-8899-AABBCCDDEEFF", true},
      {"00112233-4455-6677-8899-aabbccddeeff and more", true},
      {"00112233-4455-6677-8899aabbccddeeff0", false},
      {"00112233-4455-6677-8899-aabbccddeefg", false},
      {"00112233-4455-6677-8899-aabbccddeef", false},  // short: stops at the NUL
      {"", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.valid, uuid_is_valid(c.text)) << c.text;
    uuid_be u;
    memset(&u, 0x5a, sizeof u);
    EXPECT_EQ(c.valid ? 0 : -EINVAL, uuid_be_to_bin(c.text, &u)) << c.text;
    if (!c.valid) {
      EXPECT_EQ(std::vector<u8>(16, 0x5a), bytes(u.b, 16)) << "output touched for " << c.text;
    }
  }
}

TEST(Uuid, GeneratedVersionAndVariant) {
  for (int i = 0; i < 32; i++) {
    uuid_be be;
    uuid_le le;
    unsigned char r[16];
    uuid_be_gen(&be);
    uuid_le_gen(&le);
    generate_random_uuid(r);
    EXPECT_EQ(0x40, be.b[6] & 0xf0);
    EXPECT_EQ(0x80, be.b[8] & 0xc0);
    EXPECT_EQ(0x40, le.b[7] & 0xf0);
    EXPECT_EQ(0x80, le.b[8] & 0xc0);
    EXPECT_EQ(0x40, r[6] & 0xf0);
    EXPECT_EQ(0x80, r[8] & 0xc0);
  }
}

TEST(Mac, Pton) {
  u8 mac[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_TRUE(mac_pton("00:1A:2b:3c:4d:5e", mac));
  EXPECT_EQ((std::vector<u8>{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}), bytes(mac, 6));
  EXPECT_TRUE(mac_pton("01:02:03:04:05:06 trailing", mac));
  EXPECT_EQ(6, mac[5]);
  static const char *bad[] = {"00-1a-2b-3c-4d-5e", "00:1a:2b:3c:4d:5", "00:1a:2b:3c:4d", "0:01:02:03:04:05", ""};
  for (const char *s : bad) {
    u8 m[6] = {7, 7, 7, 7, 7, 7};
    EXPECT_FALSE(mac_pton(s, m)) << s;
    EXPECT_EQ(std::vector<u8>(6, 7), bytes(m, 6)) << s;
  }
}

// The registry's OIDs as openssl names them (openssl's own object table gives the numbers), in
// the enum's order. The registry's md3WithRSAEncryption and md4WithRSAEncryption carry the
// numbers PKCS #1 gives md4WithRSAEncryption and md5WithRSAEncryption, and are named so here.
// The few openssl has no name for are written as published: the Authenticode and Outlook Express
// OIDs by Microsoft, and the DSA-with-SHA1 value this registry keeps under the 10030 arc.
const char *const registered[OID__NR] = {
    "1.2.840.10030.4.3", "dsaEncryption", "ecdsa-with-SHA1", "id-ecPublicKey", "rsaEncryption",
    "md2WithRSAEncryption", "md4WithRSAEncryption", "md5WithRSAEncryption", "sha1WithRSAEncryption",
    "sha256WithRSAEncryption", "sha384WithRSAEncryption", "sha512WithRSAEncryption",
    "sha224WithRSAEncryption", "pkcs7-data", "pkcs7-signedData", "emailAddress", "contentType",
    "messageDigest", "signingTime", "SMIME-CAPS", "id-smime-aa-encrypKeyPref", "md2", "md4", "md5",
    "1.3.6.1.4.1.311.2.1.4", "1.3.6.1.4.1.311.2.1.11", "1.3.6.1.4.1.311.2.1.12",
    "1.3.6.1.4.1.311.2.1.15", "msCodeInd", "1.3.6.1.4.1.311.16.4", "authorityInfoAccess", "SHA1",
    "SHA256", "SHA384", "SHA512", "SHA224", "CN", "SN", "C", "L", "ST", "O", "OU", "title",
    "description", "name", "GN", "initials", "generationQualifier", "subjectKeyIdentifier",
    "keyUsage", "subjectAltName", "issuerAltName", "basicConstraints", "crlDistributionPoints",
    "certificatePolicies", "authorityKeyIdentifier", "extendedKeyUsage",
};

// The dotted form of DER content bytes, decoded here on their own (first byte 40 * x + y, then
// base-128 groups).
std::string dotted_of(const std::vector<u8> &enc) {
  std::string out = std::to_string(enc[0] / 40) + "." + std::to_string(enc[0] % 40);
  unsigned long long v = 0;
  for (size_t i = 1; i < enc.size(); i++) {
    v = v << 7 | (enc[i] & 0x7f);
    if (!(enc[i] & 0x80)) {
      out += "." + std::to_string(v);
      v = 0;
    }
  }
  return out;
}

// The content bytes of the DER OBJECT IDENTIFIERs openssl writes for dotted OIDs: one call that
// encodes them all as one SEQUENCE, whose elements are taken apart here. Empty on any failure.
std::vector<std::vector<u8>> openssl_oids(const char *const *dotted, int n) {
  char conf[] = "/tmp/vorex-oids-XXXXXX";
  int fd = mkstemp(conf);
  if (fd < 0) return {};
  std::string text = "asn1=SEQUENCE:oids\n[oids]\n";
  for (int i = 0; i < n; i++) text += "o" + std::to_string(i) + "=OID:" + dotted[i] + "\n";
  bool written = write(fd, text.data(), text.size()) == (ssize_t)text.size();
  close(fd);
  std::vector<u8> der;
  if (written) {
    std::string cmd = std::string("openssl asn1parse -genconf ") + conf + " -noout -out /dev/stdout";
    if (FILE *p = popen(cmd.c_str(), "r")) {
      int c;
      while ((c = fgetc(p)) != EOF) der.push_back((u8)c);
      pclose(p);
    }
  }
  unlink(conf);
  // SEQUENCE with a long-form length, then one short-form OBJECT IDENTIFIER per OID.
  if (der.size() < 2 || der[0] != 0x30 || !(der[1] & 0x80)) return {};
  size_t pos = 2 + (der[1] & 0x7f), len = 0;
  for (size_t i = 2; i < pos && i < der.size(); i++) len = len << 8 | der[i];
  if (pos + len != der.size()) return {};
  std::vector<std::vector<u8>> oids;
  while (pos + 2 <= der.size() && der[pos] == 0x06 && der[pos + 1] < 0x80 &&
         pos + 2 + der[pos + 1] <= der.size()) {
    oids.emplace_back(der.begin() + pos + 2, der.begin() + pos + 2 + der[pos + 1]);
    pos += 2 + der[pos + 1];
  }
  if (pos != der.size() || (int)oids.size() != n) return {};
  return oids;
}

TEST(Oid, RegistryMatchesOpensslDer) {
  size_t total = 0;
  std::vector<std::vector<u8>> all = openssl_oids(registered, OID__NR);
  ASSERT_EQ((size_t)OID__NR, all.size()) << "openssl did not encode the registry";
  for (int i = 0; i < OID__NR; i++) {
    const std::vector<u8> &enc = all[i];
    ASSERT_FALSE(enc.empty()) << "openssl gave no content for " << registered[i];
    total += enc.size();
    EXPECT_EQ(i, look_up_OID(enc.data(), enc.size())) << registered[i];
    char buf[64];
    std::string dotted = dotted_of(enc);
    EXPECT_EQ((int)dotted.size(), sprint_oid(enc.data(), enc.size(), buf, sizeof buf));
    EXPECT_EQ(dotted, buf);
    EXPECT_EQ((int)dotted.size(), sprint_OID((enum OID)i, buf, sizeof buf));
    EXPECT_EQ(dotted, buf);
    // A neighbour that differs only in the last byte, or one byte shorter, is not registered
    // (unless it happens to be another registered OID).
    std::vector<u8> other = enc;
    other.back() ^= 0x40;
    enum OID o = look_up_OID(other.data(), other.size());
    EXPECT_NE(i, o) << registered[i];
  }
  EXPECT_EQ(381u, total);
}

TEST(Oid, LookupAndPrintEdges) {
  static const u8 rsa[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
  EXPECT_EQ(OID_rsaEncryption, look_up_OID(rsa, sizeof rsa));
  static const u8 unknown[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x7f};
  EXPECT_EQ(OID__NR, look_up_OID(unknown, sizeof unknown));
  EXPECT_EQ(OID__NR, look_up_OID(rsa, 0));

  static const u8 sha256rsa[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b};
  char buf[64];
  EXPECT_EQ(21, sprint_oid(sha256rsa, sizeof sha256rsa, buf, sizeof buf));
  EXPECT_STREQ("1.2.840.113549.1.1.11", buf);
  EXPECT_EQ(-EBADMSG, sprint_oid(sha256rsa, 2, buf, sizeof buf));  // ends inside "840"
  EXPECT_STREQ("1.2", buf);
  EXPECT_EQ(-EBADMSG, sprint_oid(sha256rsa, 0, buf, sizeof buf));
  EXPECT_EQ(-ENOBUFS, sprint_oid(sha256rsa, sizeof sha256rsa, buf, 4));
  EXPECT_EQ(-ENOBUFS, sprint_oid(sha256rsa, sizeof sha256rsa, buf, 3));  // "1.2" needs 4 with NUL
  EXPECT_EQ(-ENOBUFS, sprint_oid(sha256rsa, sizeof sha256rsa, buf, 21));
  EXPECT_EQ(21, sprint_oid(sha256rsa, sizeof sha256rsa, buf, 22));
}

}  // namespace
