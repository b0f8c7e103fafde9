/*
 * Runs certtool to make real certificate files in a temporary folder, then checks how the
 * certificate that runs out first is found, when a warning is due and how the warning line reads.
 * The files are made once for the suite and shared through static members, which the tests only
 * read. The two file tests go through earliest_expiry and need certtool; the warning tests work on
 * plain times and filled-in structs, so they run without it.
 */
#include "forward/cert_expiry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/collector.h"
#include "support/test_util.h"

namespace audit::forward {

namespace {

constexpr std::time_t day = 86400;
constexpr std::time_t expired_end = 1580515200;  // the expired certificate: 2020-02-01 00:00 UTC

// Certificates made once for the suite: the support's set (its CA and client
// run out 30 days from now, "expired" in 2020), one signed by the CA for 400
// days, a bundle of three, and files that are not certificates.
class CertExpiry : public ::testing::Test {
 protected:
  // A failed certtool step does not assert here: it leaves made or later_made_ false, and SetUp
  // turns that into a failure, or into a skip if the program itself is not there.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/audit-expiry-XXXXXX";
    folder_ = new std::string(::mkdtemp(pattern));
    // Taken before certtool runs, so the real end dates may lie a little after made_at_ plus the
    // days; the comparison allows 120 seconds for this.
    made_at_ = std::time(nullptr);
    certificates_ = new test::TestCertificates(*folder_ + "/certs");
    if (!certificates_->made) return;
    const std::string log = *folder_ + "/certtool.log";
    std::ofstream(*folder_ + "/later.tmpl") << "cn = \"later\"\ntls_www_client\nexpiration_days = 400\n";
    later_made_ =
        test::run_program({"/usr/bin/certtool", "--generate-certificate", "--load-privkey",
                           certificates_->key("client"), "--load-ca-certificate",
                           certificates_->pem("ca"), "--load-ca-privkey", certificates_->key("ca"),
                           "--template", *folder_ + "/later.tmpl", "--outfile", path("later")},
                          log) == 0;
    // The expired one second, between two that are not.
    std::ofstream(path("bundle")) << test::slurp(path("later")) << "\n"
                                  << test::slurp(certificates_->pem("expired"))
                                  << test::slurp(certificates_->pem("ca"));
    // The BEGIN and END lines are in place but the body between them is no certificate, so reading
    // gets as far as certificate 1 and fails there.
    std::ofstream(path("garbled")) << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n"
                                      "-----END CERTIFICATE-----\n";
    std::ofstream(path("unended")) << test::slurp(certificates_->pem("ca")).substr(0, 200);
  }
  static void TearDownTestSuite() {
    delete certificates_;
    std::filesystem::remove_all(*folder_);
    delete folder_;
  }
  void SetUp() override {
    if (::access("/usr/bin/certtool", X_OK) != 0)
      GTEST_SKIP() << "certtool is needed (scripts/install-deps installs it)";
    ASSERT_TRUE(certificates_->made && later_made_) << test::slurp(*folder_ + "/certs/certtool.log");
  }
  static std::string path(const std::string& name) { return *folder_ + "/" + name + ".pem"; }

  // Static because gtest builds a new fixture object for each test, while the certificates must
  // last for the whole suite.
  static std::string* folder_;
  static test::TestCertificates* certificates_;
  static bool later_made_;
  static std::time_t made_at_;
};
std::string* CertExpiry::folder_ = nullptr;
test::TestCertificates* CertExpiry::certificates_ = nullptr;
bool CertExpiry::later_made_ = false;
std::time_t CertExpiry::made_at_ = 0;

}  // namespace

TEST_F(CertExpiry, FindsTheCertificateThatRunsOutFirstAndItsFile) {
  const std::string ca = certificates_->pem("ca");
  const std::string later = path("later");
  const std::string bundle = path("bundle");
  struct Case {
    std::vector<const char*> paths;
    const char* file;       // where the earliest is
    // The place of the earliest within its own file, how many that file holds, and the total over
    // the paths: later and then bundle gives 2, 3 and 1 + 3 = 4.
    int index, in_file, certificates;
    std::time_t expires;    // 0: 30 days after the certificates were made
  };
  // ca and later come in both orders, so the winner cannot simply be the first or the last path.
  // Null and empty paths are passed over and add nothing to the count.
  const Case cases[] = {
      {{ca.c_str()}, ca.c_str(), 1, 1, 1, 0},
      {{later.c_str(), ca.c_str()}, ca.c_str(), 1, 1, 2, 0},
      {{ca.c_str(), later.c_str()}, ca.c_str(), 1, 1, 2, 0},
      {{ca.c_str(), nullptr, ""}, ca.c_str(), 1, 1, 1, 0},  // no client certificate
      {{later.c_str()}, later.c_str(), 1, 1, 1, 400 * day},
      {{bundle.c_str()}, bundle.c_str(), 2, 3, 3, expired_end},
      {{later.c_str(), bundle.c_str()}, bundle.c_str(), 2, 3, 4, expired_end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " of " + std::to_string(c.paths.size()) + " paths");
    CertificateExpiry e;
    char why[512] = "";
    ASSERT_TRUE(earliest_expiry(c.paths, e, why, sizeof why)) << why;
    EXPECT_STREQ(e.path, c.file);
    EXPECT_EQ(e.index, c.index);
    EXPECT_EQ(e.in_file, c.in_file);
    EXPECT_EQ(e.certificates, c.certificates);
    if (c.expires == expired_end) {
      EXPECT_EQ(e.expires, expired_end);
    } else {
      // Apart from the fixed 2020 date, the table holds a distance from made_at_: 0 stands for 30
      // days, and 400 * day is added as it is.
      const std::time_t days = c.expires == 0 ? 30 * day : c.expires;
      EXPECT_NEAR(static_cast<double>(e.expires), static_cast<double>(made_at_ + days), 120.0);
    }
  }
}

TEST_F(CertExpiry, RefusesFilesItCannotReadWholeAndSaysWhich) {
  const std::string ca = certificates_->pem("ca");
  const std::string missing = *folder_ + "/missing.pem";
  const std::string key = certificates_->key("client");
  const std::string garbled = path("garbled");
  const std::string unended = path("unended");
  struct Case {
    std::vector<const char*> paths;
    std::string why;
  };
  const Case cases[] = {
      {{}, "No certificate file to read"},
      {{nullptr, ""}, "No certificate file to read"},
      {{missing.c_str()}, "Cannot read " + missing + ": No such file or directory"},
      {{ca.c_str(), missing.c_str()}, "Cannot read " + missing + ": No such file or directory"},
      {{key.c_str()}, "Cannot use " + key + ": it holds no certificate"},
      {{garbled.c_str()}, "Cannot read certificate 1 of " + garbled + ": "},
      {{unended.c_str()}, "Cannot read certificate 1 of " + unended + ": "},
      {{folder_->c_str()}, "Cannot read " + *folder_ + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    CertificateExpiry e;
    // The 7 is a mark: a refusal must leave the result untouched, so even the good ca read in
    // front of the missing file may not show in e.
    e.expires = 7;
    char why[512] = "";
    EXPECT_FALSE(earliest_expiry(c.paths, e, why, sizeof why));
    // Only the start is compared, since rows that end in a colon and a space leave the wording of
    // the reason open; the check below asks that there be one.
    EXPECT_EQ(std::string(why).substr(0, c.why.size()), c.why);
    if (c.why.back() == ' ') {
      EXPECT_GT(std::strlen(why), c.why.size()) << "no reason after the colon";
    }
    EXPECT_EQ(e.expires, 7);
    EXPECT_EQ(e.path, nullptr);
  }
}

TEST(CertExpiryWarning, DueWithinThirtyDaysAndAtMostOnceADay) {
  const std::time_t expires = test::utc(2027, 2, 1, 0, 0);
  struct Case {
    const char* what;
    std::time_t now, last;
    bool due;
  };
  // A last of 0 means never warned. Both limits are inclusive: exactly 30 days ahead is due and
  // one second more is not; a warning 86400 seconds old allows the next, one of 86399 does not. A
  // last warning later than now does not hold back a new one, so a clock set back cannot silence
  // it.
  const Case cases[] = {
      {"31 days ahead", expires - 31 * day, 0, false},
      {"one second more than 30 days ahead", expires - 30 * day - 1, 0, false},
      {"exactly 30 days ahead", expires - 30 * day, 0, true},
      {"10 days ahead, never warned", expires - 10 * day, 0, true},
      {"warned a second less than a day ago", expires - 10 * day, expires - 11 * day + 1, false},
      {"warned a day ago", expires - 10 * day, expires - 11 * day, true},
      {"warned a week ago", expires - 10 * day, expires - 17 * day, true},
      {"expired, never warned", expires + 5 * day, 0, true},
      {"expired, warned an hour ago", expires + 5 * day, expires + 5 * day - 3600, false},
      {"clock set back before the last warning", expires - 10 * day, expires - 10 * day + 3600, true},
      {"warned before, now more than 30 days ahead", expires - 40 * day, expires - 45 * day, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(expiry_warning_due(expires, c.now, c.last), c.due);
  }
}

TEST(CertExpiryWarning, TheLineSaysWhenAndWhich) {
  const std::time_t now = test::utc(2027, 1, 2, 10, 0);
  struct Case {
    std::time_t expires;
    int index, in_file;
    const char* line;
  };
  // Days are whole and rounded down: 12 days and 5 hours reads "12 days", 3 hours "within a day".
  // A certificate whose end equals now has already expired. Its number is added in the row where
  // the file holds 3, not where it holds 1.
  const Case cases[] = {
      {now + 12 * day + 5 * 3600, 1, 1,
       "Certificate expires in 12 days (2027-01-14 15:00:00 UTC): files/remote/ca.pem"},
      {now + day, 1, 1, "Certificate expires in 1 day (2027-01-03 10:00:00 UTC): files/remote/ca.pem"},
      {now + 3 * 3600, 2, 3,
       "Certificate expires within a day (2027-01-02 13:00:00 UTC): files/remote/ca.pem, certificate 2"},
      {now - 3 * day, 1, 1, "Certificate expired 3 days ago (2026-12-30 10:00:00 UTC): files/remote/ca.pem"},
      {now, 1, 1, "Certificate expired less than a day ago (2027-01-02 10:00:00 UTC): files/remote/ca.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CertificateExpiry e;
    e.expires = c.expires;
    e.path = "files/remote/ca.pem";
    e.index = c.index;
    e.in_file = c.in_file;
    char line[256];
    const std::size_t n = format_expiry_warning(e, now, line, sizeof line);
    EXPECT_EQ(std::string(line, n), c.line);
    EXPECT_EQ(n, std::strlen(line));
    // Room for 11 characters and the terminating null, just the word Certificate. The return value
    // is the length written, not the length the full line would need.
    char small[12];
    EXPECT_EQ(format_expiry_warning(e, now, small, sizeof small), sizeof small - 1);
    EXPECT_STREQ(small, "Certificate");
  }
}

}  // namespace audit::forward
