// The mail connectors through the real binary: a flow takes the first unread
// message from the IMAP server, forwards its subject and text by SMTP, and
// marks it read; the servers trust only the test CA, which reaches the daemon
// through -ca-file.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "testing/config_files.h"
#include "testing/daemon_process.h"
#include "testing/services.h"
#include "testing/temp_dir.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using testing::DaemonProcess;
using testing::envelope;
using testing::kListeningLine;
using testing::TempDir;
using namespace std::chrono_literals;

// Plants one unread message in a maildir folder, has a client run the forwarding flow, and checks
// the result in the daemon's log, in the mail sink's file and in the flags of the message file.
// readMails decodes the sink's file, one JSON document per line, and gives an empty list when the
// file cannot be opened. It is called before and after the run, so that only mails added since are
// looked at. Marking the message read is the flow's last step, so the test waits for its log line
// before it reads the sink and the folder.
std::vector<nlohmann::json> readMails(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
  return out;
}

TEST(MailDaemon, ForwardsTheFirstUnreadMessageAndMarksItRead) {
  TQ_REQUIRE_SERVICE(ca, "TQ_TEST_CA");
  TQ_REQUIRE_SERVICE(imapTls, "TQ_IMAP_TLS");
  TQ_REQUIRE_SERVICE(imapStartTls, "TQ_IMAP_STARTTLS");
  TQ_REQUIRE_SERVICE(imapUser, "TQ_IMAP_USER");
  TQ_REQUIRE_SERVICE(imapPassword, "TQ_IMAP_PASSWORD");
  TQ_REQUIRE_SERVICE(maildir, "TQ_IMAP_MAILDIR");
  TQ_REQUIRE_SERVICE(smtp, "TQ_SMTP_STARTTLS");
  TQ_REQUIRE_SERVICE(smtpUser, "TQ_SMTP_USER");
  TQ_REQUIRE_SERVICE(smtpPassword, "TQ_SMTP_PASSWORD");
  TQ_REQUIRE_SERVICE(mails, "TQ_SMTP_MAILS");

  // A folder of its own: the connector's tests empty the inbox.
  const std::string folder = maildir + "/.Flow";
  // Leftovers of an earlier run would make another message the first unread one.
  for (const char* sub : {"cur", "new"}) {
    for (const auto& e : fs::directory_iterator(folder + "/" + sub)) fs::remove(e.path());
  }
  // The name is fixed because the check at the end looks for it as a prefix: a maildir server
  // appends the flags to it.
  const std::string name = "1800000000.M1.integration";
  {
    std::ofstream out(folder + "/tmp/" + name, std::ios::binary);
    out << "From: Sensor <sensor@example.org>\r\nTo: owner@example.org\r\n"
           "Subject: Door open\r\nMessage-ID: <door@example.org>\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\nThe back door is open.\r\n";
  }
  // Giving a file to another user needs privileges. It happens before the rename, so the message
  // never shows up in "new" with the wrong owner.
  ASSERT_EQ(::chown((folder + "/tmp/" + name).c_str(), 65534, 65534), 0);
  // The maildir way of delivery: the file is written in "tmp" and moved when complete, so the
  // server never sees half a message.
  fs::rename(folder + "/tmp/" + name, folder + "/new/" + name);
  const size_t mailsBefore = readMails(mails).size();
  // Makes the recipient unique to this process, so its mail can be told from others in the sink.
  const std::string tag = std::to_string(::getpid());

  TempDir dir;
  // Built as values and encoded, so that quotes or backslashes in a password or address from the
  // environment still give valid JSON.
  const Value sources(List{Value(VarMap{
      {"id", Value("inbox")},
      {"type", Value("imap")},
      {"address", Value(imapTls)},
      {"username", Value(imapUser)},
      {"password", Value(imapPassword)},
      {"path", Value("Flow")},
      {"transformations",
       Value(List{
           Value(VarMap{{"type", Value("copy")}, {"in", Value("uid")}, {"out", Value("uid")}}),
           Value(VarMap{
               {"type", Value("copy")}, {"in", Value("subject")}, {"out", Value("subject")}}),
           Value(VarMap{
               {"type", Value("copy")}, {"in", Value("text/plain/body")}, {"out", Value("body")}}),
       })},
  })});
  // The message is read through the address in TQ_IMAP_TLS and marked through the one in
  // TQ_IMAP_STARTTLS, so one run uses both. The subject set here must not appear in the mail, as
  // the step's own parameter replaces it.
  const Value actions(List{
      Value(VarMap{{"id", Value("notify")},
                   {"type", Value("smtp")},
                   {"address", Value(smtp)},
                   {"username", Value(smtpUser)},
                   {"password", Value(smtpPassword)},
                   {"from", Value("daemon@device.example")},
                   {"to", Value("owner-" + tag + "@example.org")},
                   {"subject", Value("unused")}}),
      Value(VarMap{{"id", Value("seen")},
                   {"type", Value("imap_mark_seen")},
                   {"address", Value(imapStartTls)},
                   {"username", Value(imapUser)},
                   {"password", Value(imapPassword)},
                   {"path", Value("Flow")}}),
  });
  dir.write("data_sources.json", envelope(encodeJson(sources)));
  dir.write("actions.json", envelope(encodeJson(actions)));
  // Step 1 maps the source's fields to variables, which the later steps use in their templates.
  // The uid goes from step 1 to step 3, so the message marked is the one that was forwarded.
  dir.write("flows.json", envelope(R"([{"id": "forward", "enabled": true, "steps": [
      {"id": "1", "type": "get", "source": "inbox",
       "mapping": {"uid": "uid", "subject": "subject", "body": "body"}},
      {"id": "2", "type": "action", "action": "notify",
       "params": {"subject": "Fwd: {{subject}}", "body": "{{body}}"}},
      {"id": "3", "type": "action", "action": "seen", "params": {"uid": "{{uid}}"}}]}])"));
  dir.write("value_maps.json", envelope("{}"));
  dir.write("secret.json", envelope(R"({"shared_secret": "test-secret"})"));
  const std::string sock = dir.str() + "/sock";

  DaemonProcess daemon({"-c", dir.str(), "-s", sock, "-ca-file", ca});
  ASSERT_TRUE(daemon.started()) << daemon.error();
  ASSERT_TRUE(daemon.waitForLine(kListeningLine)) << daemon.transcript();
  {
    // The same binary as a client: -e names the flow to run and -p gives its variables, here none.
    DaemonProcess client({"-c", dir.str(), "-s", sock, "-e", "forward", "-p", "{}"});
    ASSERT_TRUE(client.started()) << client.error();
    ASSERT_EQ(client.finish(), 0) << client.transcript();
  }
  ASSERT_TRUE(daemon.waitForLine("Action_imap_mark_seen - success: UID ", 20s))
      << daemon.transcript();
  EXPECT_TRUE(daemon.waitForLine("fetchIMAP - grabbed 1 message (UID: ")) << daemon.transcript();
  EXPECT_TRUE(daemon.waitForLine("Action_smtp - success: email sent to 1 recipients"))
      << daemon.transcript();

  // Other tests share the sink: this test's mail is the one to its address.
  auto all = readMails(mails);
  std::vector<nlohmann::json> ours;
  // Mails are appended to the file, so those from before the run are passed over by their count.
  for (size_t i = mailsBefore; i < all.size(); ++i) {
    if (all[i]["rcpt_tos"] == nlohmann::json({"owner-" + tag + "@example.org"})) {
      ours.push_back(all[i]);
    }
  }
  ASSERT_EQ(ours.size(), 1u);
  const auto& sent = ours[0];
  EXPECT_EQ(sent["tls"], true);
  EXPECT_EQ(sent["authenticated"], true);
  std::string data = sent["data"];
  // The line breaks on both sides tie the match to a whole header line.
  EXPECT_NE(data.find("\r\nSubject: Fwd: Door open\r\n"), std::string::npos) << data;
  // The empty line ends the headers, so the text is found at the very start of the body.
  EXPECT_NE(data.find("\r\n\r\nThe back door is open.\r\n"), std::string::npos) << data;

  bool seen = false;
  for (const auto& e : fs::directory_iterator(folder + "/cur")) {
    std::string file = e.path().filename();
    // In a maildir, ":2," introduces the flags and S stands for seen. The server keeps such files
    // in "cur", which is why "new" is not searched.
    if (file.rfind(name, 0) == 0 && file.find(":2,S") != std::string::npos) seen = true;
  }
  EXPECT_TRUE(seen);

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.finish(), 0) << daemon.transcript();
}

}  // namespace
}  // namespace tq
