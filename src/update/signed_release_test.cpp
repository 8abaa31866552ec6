/*
 * Tests key parsing, manifest checks and the replay record with real Ed25519 signatures made
 * during the run. ManifestText builds the JSON, a TestKey signs exactly those bytes, Signatures
 * wraps the entry, and CheckSignedRelease judges the result at the fixed time kNow, so no outcome
 * depends on the day of the run. Members are changed before signing, so that a refusal comes from
 * the check under test; the delta test alters bytes afterwards on purpose. ReplayRecord verifies
 * no signature and passes state from Save to Load only through files. Refusals of
 * CheckSignedRelease are compared as whole messages, so rewording one breaks a test.
 */
#include "update/signed_release.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <memory>

#include "model/release_signature.h"
#include "support/temp_dir.h"

namespace lxu {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// An Ed25519 key pair made for the test, and signatures by it.
class TestKey {
 public:
  // Generates a new pair on each construction, so ids and signatures change from run to run and
  // must not be compared with fixed text.
  TestKey() {
    // Null makes EVP_PKEY_keygen allocate the key itself; key_ takes ownership of it below.
    EVP_PKEY* made = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    EXPECT_TRUE(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
                EVP_PKEY_keygen(ctx.get(), &made) == 1);
    key_.reset(made);
    std::string raw(32, '\0');
    // Goes in as the room in the buffer and comes back as the bytes written; an Ed25519 public key
    // fills all 32.
    size_t size = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &size);
    release_key_ = {KeyId(raw), raw};
  }
  const ReleaseKey& release_key() const { return release_key_; }
  // One signature entry ({"keyid":..,"sig":..}) over `bytes`.
  std::string Entry(std::string_view bytes) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string sig(64, '\0');
    size_t size = sig.size();
    // Ed25519 does its own hashing, so the digest argument stays null, and OpenSSL signs with it
    // in one call, without EVP_DigestSignUpdate. `size` enters as the 64 bytes available, the
    // fixed length of such a signature.
    EXPECT_TRUE(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) == 1 &&
                EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                               reinterpret_cast<const unsigned char*>(bytes.data()),
                               bytes.size()) == 1);
    return R"({"keyid":")" + release_key_.id + R"(","sig":")" + Base64(sig) + R"("})";
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
  ReleaseKey release_key_;
};

// Callers put the commas between entries themselves; none may follow the last one.
std::string Signatures(const std::string& entries) { return R"({"signatures":[)" + entries + "]}"; }

constexpr std::int64_t kNow = 1700000000000;  // 2023-11-14T22:13:20Z
constexpr std::int64_t kDay = 24LL * 60 * 60 * 1000;
// Single milliseconds must survive the text form: the clock test tells kNow + kDay + 1 from the
// limit by just one.
std::string Time(std::int64_t ms) {
  return FormatManifestTime(ManifestTime(std::chrono::milliseconds(ms)));
}

// The members of a signed manifest that the checks read.
struct ManifestText {
  std::string product = "A";
  std::string channel = "stable";
  std::string version = "2.0.0.0";
  // Goes into the JSON without quotes, so it has to be a literal such as true or false.
  std::string rollback = "false";
  // One second before kNow: not ahead of the clock, yet older than a record made at kNow.
  std::string published = Time(kNow - 1000);

  std::string Bytes() const {
    const std::string digest(64, 'a');
    // Values are spliced in unescaped, so they must not hold quotes or backslashes. "productname"
    // stays "A" whatever `product` says, so a refusal over the product can only come from
    // "product". "expires" counts from kNow, not from `published`, so moving `published` does not
    // make the manifest expire.
    return R"({"productname":"A","version":")" + version + R"(","product":")" + product +
           R"(","channel":")" + channel + R"(","rollback":)" + rollback + R"(,"published":")" +
           published + R"(","expires":")" + Time(kNow + 30 * kDay) +
           R"(","files":[{"name":"f","sha256":")" + digest + R"(","zipsha256":")" + digest +
           R"("}]})";
  }
};

TEST(ParseReleaseKeys, TakesOnlyKeysUnderTheirOwnIds) {
  const std::string raw1(32, '\x01'), raw2(32, '\x02');
  const std::string one = PublicKeyText(raw1), two = PublicKeyText(raw2);
  Result<std::vector<ReleaseKey>> both = ParseReleaseKeys(one + ";" + two);
  ASSERT_TRUE(both.ok()) << both.err.ToString();
  ASSERT_EQ(both.value.size(), 2u);
  EXPECT_EQ(both.value[1].id, KeyId(raw2));
  EXPECT_EQ(both.value[1].raw, raw2);
  EXPECT_EQ(ParseReleaseKeys(one + "," + two).value.size(), 2u);
  EXPECT_TRUE(ParseReleaseKeys("").value.empty());

  // The first case joins key 2's id to key 1's bytes. The last two keep the usual length: 31 and
  // 32 bytes both encode to 44 base64 characters, so counting characters cannot tell these entries
  // from good ones.
  const struct {
    const char* name;
    std::string text;
  } bad[] = {
      {"another key's id", KeyId(raw2) + one.substr(one.find(':'))},
      {"no id", one.substr(one.find(':') + 1)},
      {"a key of 31 bytes", KeyId(raw1) + ":" + Base64(std::string(31, '\x01'))},
      {"not base64", KeyId(raw1) + ":" + std::string(44, '*')},
  };
  for (const auto& c : bad) EXPECT_FALSE(ParseReleaseKeys(c.text).ok()) << c.name;
}

TEST(SignatureAddress, SigAfterThePathBeforeTheQuery) {
  // Added at the very end, the suffix would become part of the `sign` value instead of the path.
  EXPECT_EQ(SignatureAddress("http://127.0.0.1:8080/update?appName=a&sign=b"),
            "http://127.0.0.1:8080/update.sig?appName=a&sign=b");
  EXPECT_EQ(SignatureAddress("http://h/api/update"), "http://h/api/update.sig");
}

// Each case: a manifest, what the client asked and its record; empty `refusal`: accepted.
struct RequestCase {
  const char* name;
  ManifestText manifest;
  ReleaseRequest request;
  AcceptedRelease accepted;
  std::string refusal;
};

TEST(CheckSignedRelease, TakesOnlyAManifestThatAnswersTheRequest) {
  const TestKey key;
  const ReleaseRequest a_stable{"A", "stable", "1.0.0.0"};
  AcceptedRelease damaged;
  // Stands for a record that could not be trusted; the published time stays 0, so only the version
  // rule can refuse.
  damaged.only_higher = true;
  const auto with = [](auto change) {
    ManifestText m;
    change(m);
    return m;
  };
  const RequestCase cases[] = {
      {"the request's product and channel", {}, a_stable, {}, ""},
      {"an empty channel is stable", {}, {"A", "", "1.0.0.0"}, {}, ""},
      {"another product",
       with([](ManifestText& m) { m.product = "B"; }),
       a_stable,
       {},
       "release manifest is for product [B], not [A]"},
      {"no product (published before products were signed)",
       with([](ManifestText& m) { m.product = ""; }),
       a_stable,
       {},
       "release manifest is for product [], not [A]"},
      {"a beta to a stable client",
       with([](ManifestText& m) { m.channel = "beta"; }),
       a_stable,
       {},
       "release manifest is for channel [beta], not [stable]"},
      {"a stable release to a beta client",
       {},
       {"A", "beta", "1.0.0.0"},
       {},
       "release manifest is for channel [stable], not [beta]"},
      {"a lower version",
       {},
       {"A", "stable", "2.0.0.1"},
       {},
       "release version 2.0.0.0 is lower than the installed version 2.0.0.1 and is not published "
       "as a rollback"},
      {"a lower version published as a rollback",
       with([](ManifestText& m) { m.rollback = "true"; }),
       {"A", "stable", "2.0.0.1"},
       {},
       ""},
      {"no record: a higher version", {}, a_stable, damaged, ""},
      {"no record: the same version",
       {},
       {"A", "stable", "2.0.0.0"},
       damaged,
       "release record unusable: only a version higher than the installed 2.0.0.0 is accepted, "
       "not 2.0.0.0"},
      {"no record: a rollback",
       with([](ManifestText& m) { m.rollback = "true"; }),
       {"A", "stable", "3.0.0.0"},
       damaged,
       "release record unusable: only a version higher than the installed 3.0.0.0 is accepted, "
       "not 2.0.0.0"},
      {"older than the record",
       {},
       a_stable,
       {Time(kNow), kNow, false, ""},
       "release manifest published at " + Time(kNow - 1000) +
           " is older than the one accepted before (" + Time(kNow) + ")"},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.manifest.Bytes();
    // Signed after the case's change, so the signature holds and the later checks get their turn.
    Result<SignedRelease> checked = CheckSignedRelease(
        bytes, Signatures(key.Entry(bytes)), {key.release_key()}, c.request, kNow, c.accepted);
    // A successful result has an empty message, so this one comparison also covers the accepted
    // cases.
    EXPECT_EQ(checked.err.message(), c.refusal);
    if (c.refusal.empty()) {
      EXPECT_EQ(checked.value.version, "2.0.0.0");
    }
  }
}

TEST(CheckSignedRelease, ADeltaMemberIsCoveredByTheSignature) {
  const TestKey key;
  ManifestText m;
  const std::string digest(64, 'a');
  // Ends with a comma because it is inserted in front of another member of the file entry.
  const std::string delta = R"("deltas":[{"format":"zstd","frommd5":")" + std::string(32, 'b') +
                            R"(","fromsha256":")" + std::string(64, 'b') +
                            R"(","fromsize":10,"url":"http://h/d","size":5,"md5":")" +
                            std::string(32, 'c') + R"(","sha256":")" + std::string(64, 'c') +
                            R"("}],)";
  std::string bytes = m.Bytes();
  // The opening quote in the search text keeps it from matching inside "zipsha256", so the deltas
  // land between the file's "name" and its own "sha256".
  bytes.insert(bytes.find(R"("sha256":")"), delta);
  const std::string signatures = Signatures(key.Entry(bytes));
  const ReleaseRequest request{"A", "stable", "1.0.0.0"};
  EXPECT_TRUE(
      CheckSignedRelease(bytes, signatures, {key.release_key()}, request, kNow, {}).ok());

  // One digit of the delta's digest changed after signing.
  std::string altered = bytes;
  // The delta's "md5" has only 32 'c's, so the search for 64 finds its "sha256". The result is
  // still 64 hexadecimal digits, which leaves the signature as the only thing that can give the
  // change away.
  altered[altered.find(std::string(64, 'c'))] = 'd';
  Result<SignedRelease> checked =
      CheckSignedRelease(altered, signatures, {key.release_key()}, request, kNow, {});
  EXPECT_EQ(checked.err.message(), "release signature does not verify (1 of 1 entries checked)");
}

TEST(CheckSignedRelease, ATimeFarAheadOfTheClockIsAcceptedButMarked) {
  const TestKey key;
  // The first two times lie one millisecond either side of kNow plus the 24 hours of
  // kClockAllowanceMs. The explicit std::int64_t gives all the pairs one type, which the braced
  // list needs.
  for (const auto& [published, ahead] :
       {std::pair{kNow + kDay - 1, false}, std::pair{kNow + kDay + 1, true},
        std::pair{std::int64_t{4102444800000}, true}}) {  // 2100
    ManifestText manifest;
    manifest.published = Time(published);
    const std::string bytes = manifest.Bytes();
    Result<SignedRelease> checked =
        CheckSignedRelease(bytes, Signatures(key.Entry(bytes)), {key.release_key()},
                           {"A", "stable", "1.0.0.0"}, kNow, {});
    ASSERT_TRUE(checked.ok()) << checked.err.ToString();
    EXPECT_EQ(checked.value.ahead_of_clock, ahead) << manifest.published;
  }
}

TEST(CheckSignedRelease, EachTrustedKeyVerifiesAtMostOnce) {
  const TestKey first, second;
  const std::string bytes = ManifestText().Bytes();
  // Has the 64 bytes of a real signature and a trusted key's id, so it uses up that key's one
  // verification. The trailing comma lets copies be chained in front of a good entry.
  const std::string forged = R"({"keyid":")" + first.release_key().id + R"(","sig":")" +
                             Base64(std::string(64, 'x')) + R"("},)";
  std::string piled;
  for (int i = 0; i < 120000; ++i) piled += forged;
  const std::vector<ReleaseKey> keys = {first.release_key(), second.release_key()};
  const ReleaseRequest request{"A", "stable", "1.0.0.0"};

  // 120,000 entries under one key cost one verification; a good one behind them is not reached.
  Result<SignedRelease> checked =
      CheckSignedRelease(bytes, Signatures(piled + first.Entry(bytes)), keys, request, kNow, {});
  EXPECT_EQ(checked.err.message(),
            "release signature does not verify (1 of 120001 entries checked)");
  // Another trusted key still has its own try.
  checked =
      CheckSignedRelease(bytes, Signatures(piled + second.Entry(bytes)), keys, request, kNow, {});
  ASSERT_TRUE(checked.ok()) << checked.err.ToString();
  EXPECT_EQ(checked.value.key_id, second.release_key().id);
}

TEST(CheckSignedRelease, UnknownKeyIdsAreCountedAndShortened) {
  const TestKey key;
  const std::string bytes = ManifestText().Bytes();
  std::string entries;
  // Four ids for four forms of output: 9 MiB long, holding a control character, short, and one
  // more than the message lists.
  for (const std::string& id : {std::string(9 << 20, 'f'), std::string("0123\n"),
                                std::string("short"), std::string("later")}) {
    // A raw line break is not allowed inside a JSON string, so this id is written with the escape
    // and becomes a real line break again when decoded.
    entries += (entries.empty() ? "" : ",") + std::string(R"({"keyid":")") +
               (id == "0123\n" ? "0123\\n" : id) + R"(","sig":""})";
  }
  Result<SignedRelease> checked = CheckSignedRelease(
      bytes, Signatures(entries), {key.release_key()}, {"A", "stable", "1.0.0.0"}, kNow, {});
  // The long id is cut to 16 characters, the line break shows as '?', and the fourth id appears
  // only in the count and the closing "...", which keeps the message to one short line.
  EXPECT_EQ(checked.err.message(),
            "release manifest is signed by no known key (4 unknown: ffffffffffffffff..., 0123?, "
            "short, ...)");
}

// The replay record in a fresh app-data folder.
class ReplayRecord : public ::testing::Test {
 protected:
  // Builds a new AppDataFolder on each call, so what it returns was read back from the files. A
  // later or earlier `now` moves the clock without touching the record.
  AcceptedRelease Load(const std::vector<ReleaseKey>& keys, const std::string& channel = "stable",
                       std::int64_t now = kNow) {
    return LoadAcceptedRelease("P", channel, keys, now, AppDataFolder(dir_.path().string()));
  }
  // Fills in just the members the record needs; `keys` must not be empty, since its first key is
  // named as the verifier.
  void Save(const std::vector<ReleaseKey>& keys, std::int64_t published,
            const std::string& channel = "stable") {
    SignedRelease release;
    release.key_id = keys.front().id;
    release.published = Time(published);
    release.published_ms = published;
    ASSERT_TRUE(
        SaveAcceptedRelease("P", channel, keys, AppDataFolder(dir_.path().string()), release).ok());
  }
  std::string File(const char* name) const { return dir_ / (std::string("P/") + name); }

  TempDir dir_;
  // No signature is verified through this fixture, so the keys only need distinct ids.
  const ReleaseKey k1_{"k1", ""}, k2_{"k2", ""};
};

TEST_F(ReplayRecord, KeptPerChannelAndPerSetOfTrustedKeys) {
  EXPECT_EQ(Load({k1_}).published_ms, 0);
  Save({k1_}, kNow - 2000);
  Save({k1_}, kNow - 1000, "beta");
  EXPECT_EQ(Load({k1_}).published_ms, kNow - 2000);
  EXPECT_EQ(Load({k1_}, "beta").published_ms, kNow - 1000);
  EXPECT_EQ(Load({k1_}, "nightly").published_ms, 0);
  // Another set of keys: a fresh record, said so.
  const AcceptedRelease rotated = Load({k1_, k2_});
  EXPECT_EQ(rotated.published_ms, 0);
  EXPECT_FALSE(rotated.only_higher);
  EXPECT_NE(rotated.problem.find("trusted release keys changed"), std::string::npos);
  // The order the keys are given in is no change.
  Save({k2_, k1_}, kNow - 500);
  EXPECT_EQ(Load({k1_, k2_}).published_ms, kNow - 500);
}

TEST_F(ReplayRecord, TheNewerValidCopyWinsAndNoValidCopyAcceptsOnlyHigherVersions) {
  Save({k1_}, kNow - 2000);
  Save({k1_}, kNow - 1000);
  // After two saves both copies must match byte for byte; this text is the undamaged form from
  // which the cases below are cut.
  const std::string whole = ReadFile(File("release.json"));
  ASSERT_EQ(ReadFile(File("release.copy.json")), whole);
  // Changing 2023 to 2022 leaves the text as long and as well formed as before, so only the
  // SHA-256 over the record can expose it. The last case holds nothing but a "published", without
  // serial number or digest, and still counts for the stable channel.
  struct Case {
    const char* name;
    std::string first, second;
    std::int64_t published_ms;
    bool only_higher;
  } cases[] = {
      {"both whole", whole, whole, kNow - 1000, false},
      {"first cut short", whole.substr(0, whole.size() / 2), whole, kNow - 1000, false},
      {"copy cut short", whole, "", kNow - 1000, false},
      {"first with a digit changed", std::string(whole).replace(whole.find("2023"), 4, "2022"),
       whole, kNow - 1000, false},
      {"both damaged", "{", "garbage", 0, true},
      {"written by an earlier build", R"({"published":")" + Time(kNow - 3000) + R"("})", "{",
       kNow - 3000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are overwritten for each case, so none inherits damage from the one before. The
    // earlier saves made the product folder.
    WriteFile(File("release.json"), c.first);
    WriteFile(File("release.copy.json"), c.second);
    const AcceptedRelease loaded = Load({k1_});
    EXPECT_EQ(loaded.published_ms, c.published_ms);
    EXPECT_EQ(loaded.only_higher, c.only_higher);
    // In this table a problem is named exactly when only_higher is set. That is no general rule: a
    // changed key set names a problem without setting it.
    EXPECT_EQ(loaded.problem.empty(), !c.only_higher) << loaded.problem;
  }
  // A save after damage makes both copies whole again.
  Save({k1_}, kNow - 500);
  EXPECT_EQ(ReadFile(File("release.json")), ReadFile(File("release.copy.json")));
  EXPECT_EQ(Load({k1_}).published_ms, kNow - 500);
}

TEST_F(ReplayRecord, ARecordAheadOfTheClockAcceptsOnlyHigherVersions) {
  // Twelve hours ahead is within the 24-hour allowance, so the record counts as it stands.
  Save({k1_}, kNow + kDay / 2);
  EXPECT_EQ(Load({k1_}).published_ms, kNow + kDay / 2);
  // With the clock set back a day, the same record lies 36 hours ahead, beyond the allowance.
  const AcceptedRelease behind = Load({k1_}, "stable", kNow - kDay);
  EXPECT_TRUE(behind.only_higher);
  // The time is dropped too, so releases dated before it are not refused as older.
  EXPECT_EQ(behind.published_ms, 0);
}

}  // namespace
}  // namespace lxu
