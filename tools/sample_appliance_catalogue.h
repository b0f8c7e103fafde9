// tools/sample_appliance_catalogue.h: the event text catalogue of the sample
// appliance, and the event codes its log lines use.
#pragma once

#include <string>

namespace audit::tools {

// The text of audit-texts.txt. `customised` is the installation's own copy
// (files/template): it renames a few column headings; the shipped default
// (default/template) keeps them. `codes` asks for at least that many stored
// codes: the built-in ones are topped up with numbered extra codes.
std::string catalogue_text(bool customised, int codes);

// Event codes of the generated log, by what the lines mean.
namespace code {
inline constexpr int message = 0;  // brings its own name and information
inline constexpr int login = 1;
inline constexpr int logout = 2;
inline constexpr int login_failed = 3;
inline constexpr int password_changed = 4;
inline constexpr int config_saved = 5;
inline constexpr int setting_changed = 6;
inline constexpr int role_changed = 7;
inline constexpr int user_created = 8;
inline constexpr int system_notice = 9;
inline constexpr int licence_checked = 10;
inline constexpr int device_added = 11;
inline constexpr int device_removed = 12;
inline constexpr int device_renamed = 13;
inline constexpr int inventory = 14;
inline constexpr int disk_usage = 15;
inline constexpr int quota_reached = 16;
inline constexpr int failover = 17;
inline constexpr int remote_started = 20;
inline constexpr int remote_ended = 21;
inline constexpr int sms_sent = 30;
inline constexpr int sms_failed = 31;
inline constexpr int sms_alert = 32;
inline constexpr int alert_raised = 40;
inline constexpr int alert_cleared = 41;
inline constexpr int report_sent = 42;
inline constexpr int relay_linked = 45;
inline constexpr int domain_changed = 50;
inline constexpr int usb_attached = 53;
inline constexpr int licence_installed = 60;
inline constexpr int script_run = 100;
inline constexpr int schedule = 101;
inline constexpr int file_uploaded = 800;
inline constexpr int file_downloaded = 801;
inline constexpr int file_deleted = 802;
inline constexpr int update_installed = 1200;
}  // namespace code

}  // namespace audit::tools
