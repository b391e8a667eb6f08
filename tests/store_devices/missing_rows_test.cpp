// Writes aimed at one row by its key: against a row that is not there, each answers the error
// its caller shows (kind not_found), never success.
#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"
#include "store/alerts.h"
#include "store/certificates.h"
#include "store/enrollments.h"
#include "store/guides.h"
#include "store/mail_profiles.h"
#include "store/passkeys.h"
#include "store/persons.h"
#include "store/proxy_hosts.h"
#include "store/rollout.h"
#include "store/users.h"

namespace dodive::store::testing {
namespace {

using MissingRows = StoreTest;

// Runs each write against a key that has no row. An UPDATE or DELETE that matches nothing is no
// error in SQL, so every function has to notice it by itself.
TEST_F(MissingRows, EveryWriteByKeyAgainstAMissingRowIsNotFound) {
  // The database is fresh for each test, so no row can have reached this id.
  constexpr int64_t kGone = 9999;
  // The structs carry just enough to be valid. A mail profile without a name, for instance, would
  // be refused for the name and never get as far as the missing row.
  AlertChannel channel;
  channel.ID = kGone;
  channel.Name = "c";
  Guide guide;
  guide.ID = kGone;
  guide.Title = guide.Slug = "g";
  MailProfile profile;
  profile.ID = kGone;
  profile.Name = "p";
  Person person;
  person.ID = kGone;
  person.DisplayName = "P";
  ProxyHost host;
  host.ID = kGone;
  host.Name = "h";
  DeviceCert device;
  device.ID = kGone;
  device.Label = "d";
  struct Case {
    std::string name;
    std::function<Status()> write;
    std::string want;
  };
  // Writes addressed by a number repeat it in their message. Those addressed by a token or
  // credential string leave it out, as in "Sitzung nicht gefunden". The lambdas refer to the
  // structs above and run only in the loop below.
  Case cases[] = {
      {"password", [&] { return UpdateUserPassword(*db_, kGone, "h"); },
       "Benutzer 9999 nicht gefunden"},
      {"totp", [&] { return UpdateUserTOTP(*db_, kGone, "", false); },
       "Benutzer 9999 nicht gefunden"},
      {"totp step", [&] { return UpdateUserTOTPLastStep(*db_, kGone, 1); },
       "Benutzer 9999 nicht gefunden"},
      {"role", [&] { return UpdateUserRole(*db_, kGone, "viewer"); },
       "Benutzer 9999 nicht gefunden"},
      {"delete user", [&] { return DeleteUser(*db_, kGone); }, "Benutzer 9999 nicht gefunden"},
      {"second factor", [&] { return MarkSession2FAVerified(*db_, "gone"); },
       "Sitzung nicht gefunden"},
      {"rotate session", [&] { return RotateSessionToken(*db_, "gone", "new"); },
       "Sitzung nicht gefunden"},
      {"sign out", [&] { return DeleteSession(*db_, "gone"); }, "Sitzung nicht gefunden"},
      {"delete passkey", [&] { return DeleteWebAuthnCredential(*db_, 1, kGone); },
       "Passkey 9999 nicht gefunden"},
      {"passkey counter", [&] { return UpdateWebAuthnCredentialData(*db_, "gone", "{}"); },
       "Passkey nicht gefunden"},
      {"update channel", [&] { return UpdateAlertChannel(*db_, channel); },
       "Benachrichtigungskanal 9999 nicht gefunden"},
      {"delete channel", [&] { return DeleteAlertChannel(*db_, kGone); },
       "Benachrichtigungskanal 9999 nicht gefunden"},
      {"certificate expiry", [&] { return UpdateCertificateExpiry(*db_, kGone, T0()); },
       "Zertifikat 9999 nicht gefunden"},
      {"certificate status",
       [&] { return UpdateCertificateStatus(*db_, kGone, "active", "", T0(), T0()); },
       "Zertifikat 9999 nicht gefunden"},
      {"delete certificate", [&] { return DeleteCertificate(*db_, kGone); },
       "Zertifikat 9999 nicht gefunden"},
      {"update guide", [&] { return UpdateGuide(*db_, guide); }, "Anleitung 9999 nicht gefunden"},
      {"delete guide", [&] { return DeleteGuide(*db_, kGone); }, "Anleitung 9999 nicht gefunden"},
      {"update mail profile", [&] { return UpdateMailProfile(*db_, profile); },
       "Mail-Profil 9999 nicht gefunden"},
      {"delete mail profile", [&] { return DeleteMailProfile(*db_, kGone); },
       "Mail-Profil 9999 nicht gefunden"},
      {"update person", [&] { return UpdatePerson(*db_, person); }, "Person 9999 nicht gefunden"},
      {"delete person", [&] { return DeletePerson(*db_, kGone); }, "Person 9999 nicht gefunden"},
      {"adopt person", [&] { return AdoptPerson(*db_, person, "P", "p@x", "", ""); },
       "Person 9999 nicht gefunden"},
      {"person synced", [&] { return TouchPersonSync(*db_, kGone); }, "Person 9999 nicht gefunden"},
      {"person status", [&] { return SetPersonDirStatus(*db_, kGone, "gone"); },
       "Person 9999 nicht gefunden"},
      {"update host", [&] { return UpdateProxyHost(*db_, host); },
       "Proxy-Host 9999 nicht gefunden"},
      {"delete host", [&] { return DeleteProxyHost(*db_, kGone); },
       "Proxy-Host 9999 nicht gefunden"},
      {"rollout done", [&] { return FinishRolloutItem(*db_, kGone); },
       "Rollout-Eintrag 9999 nicht gefunden"},
      {"rollout failed",
       [&] { return FailRolloutItem(*db_, kGone, "x", 3, std::chrono::minutes(1)); },
       "Rollout-Eintrag 9999 nicht gefunden"},
      {"password mailed", [&] { return MarkEnrollmentPasswordMailed(*db_, "gone"); },
       "Auslieferungspaket nicht gefunden"},
      {"update device", [&] { return UpdateDeviceCert(*db_, device); },
       "Gerät 9999 nicht gefunden"},
      {"revoke device", [&] { return RevokeDeviceCert(*db_, kGone); }, "Gerät 9999 nicht gefunden"},
      {"pause device", [&] { return PauseDeviceCert(*db_, kGone); }, "Gerät 9999 nicht gefunden"},
      {"resume device", [&] { return ResumeDeviceCert(*db_, kGone); }, "Gerät 9999 nicht gefunden"},
      {"delete device", [&] { return DeleteDeviceCert(*db_, kGone); }, "Gerät 9999 nicht gefunden"},
  };
  for (auto& c : cases) {
    auto st = c.write();
    // Fatal, because the lines below read the error, which a successful result does not have. The
    // first write that answers success therefore ends the test.
    ASSERT_FALSE(st) << c.name << " answered success";
    EXPECT_EQ(st.error().message, c.want) << c.name;
    // The kind is checked besides the text, so that callers can tell a missing row from other
    // failures without comparing messages.
    EXPECT_TRUE(st.error().Is(kErrNotFound)) << c.name << ": kind " << st.error().kind;
  }
}

// A write that an existing row silently ignores (a conflict clause of a tampered schema) is no
// success either.
TEST_F(MissingRows, AWriteTheDatabaseIgnoresIsNoSuccess) {
  User u;
  u.Username = "admin";
  u.Email = "a@x";
  u.PasswordHash = "old";
  u.Role = "admin";
  // CreateUser fills in u.ID, which the update below needs.
  ASSERT_TRUE(CreateUser(*db_, u));
  // RAISE(IGNORE) makes SQLite skip the update of the row without reporting an error. The user
  // exists and the statement succeeds, yet no row changes.
  ASSERT_TRUE(
      db_->Exec("CREATE TRIGGER pin BEFORE UPDATE OF password_hash ON users BEGIN SELECT "
                "RAISE(IGNORE); END"));
  // Only the number of changed rows can reveal this, so a check that the user exists beforehand
  // would not be enough.
  auto st = UpdateUserPassword(*db_, u.ID, "new");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrNotFound));
}

// Draws the line to the tests above: asking for a state the device already has is success, asking
// it of a missing device is not.
TEST_F(MissingRows, DeviceStateChangesThatChangeNothingAreNoError) {
  int64_t id = AddDevice("AA01");
  // Pausing twice, resuming twice and revoking twice leave the asked-for state.
  EXPECT_TRUE(PauseDeviceCert(*db_, id));
  // Nothing is left to change here, so these writes cannot take an unchanged row as a sign of a
  // missing one; they must tell the two apart.
  EXPECT_TRUE(PauseDeviceCert(*db_, id));
  EXPECT_TRUE(ResumeDeviceCert(*db_, id));
  EXPECT_TRUE(ResumeDeviceCert(*db_, id));
  EXPECT_TRUE(RevokeDeviceCert(*db_, id));
  // The second revocation finds the device already revoked and still answers success.
  EXPECT_TRUE(RevokeDeviceCert(*db_, id));
  // Once the device is gone, each is an error.
  ASSERT_TRUE(DeleteDeviceCert(*db_, id));
  // The three calls run in order while the list is built, before the first check. Each must fail
  // on its own, as none of them can bring the device back.
  for (auto st :
       {PauseDeviceCert(*db_, id), ResumeDeviceCert(*db_, id), RevokeDeviceCert(*db_, id)}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrNotFound));
  }
}

}  // namespace
}  // namespace dodive::store::testing
