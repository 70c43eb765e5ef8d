// smtp_bench - mails per second that come in over SMTP, against the same
// mails sent with `nsf mail send`, on one real server in the same run.
//
// A fresh data directory with a running server: notesd, the hook, mailsweep
// with the real engine, the router, and smtpgate listening on a loopback
// port. Every mail carries one 100 KB attachment of pseudo-random bytes,
// every tenth with the EICAR test string inside (deleted, as configured).
// For 1 and for 8 connections, rounds alternate between:
//   smtp: the mails sent over SMTP, the connections each sending its share
//         one after the other on one session (MAIL, RCPT and DATA pipelined,
//         the attachment base64 in a MIME message, as mail clients send it);
//   nsf:  the same mails, each by one `nsf mail send --attach` process, as
//         many processes at once as there are connections.
// Both store every memo in mail.box through the platform with the same
// durability (a full sync per commit) and the same hook; the mail task and
// the router take them on at once. Two rates per round: into mail.box (the
// first send to the last 250, or to the last nsf process ending) and
// delivered (to the last one in the recipient's mail file, counted with a
// read-only SQLite count that takes none of the platform's locks). Printed:
// the medians and the ratios smtp / nsf (target at least 0.8).
//
// What the baseline costs: a process start and a platform start per mail.
// So that this does not flatter the listener, the into-mail.box rate of the
// same memos built with the platform's mail calls in this process (what
// `nsf mail send` does, without its process) is printed beside it.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "attachment.h"
#include "note_counter.h"
#include "platform/notes.h"
#include "platform/toolkit.h"
#include "support/support.h"

#include "../bench_stats.h"
#include "../bench_usage.h"

namespace {

using kd::bench::Median;

namespace fs = std::filesystem;
namespace ts = kd::testsupport;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kRecipientName[] = "Jane Doe/Org";
constexpr char kRecipientAddress[] = "jdoe@org.example";
constexpr char kMailFile[] = "mail/jdoe.nsf";
constexpr double kTarget = 0.8;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Base64(const std::string& in) {
  static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t col = 0;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += k[(n >> 18) & 63];
    out += k[(n >> 12) & 63];
    out += i + 1 < in.size() ? k[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? k[n & 63] : '=';
    if ((col += 4) == 76) {
      out += "\r\n";
      col = 0;
    }
  }
  if (col) out += "\r\n";
  return out;
}

struct Mail {
  std::string subject;
  std::string path;   // the attachment as a file (for nsf)
  std::string data;   // the whole message as sent over SMTP
};

std::vector<Mail> MakeMails(const std::string& dir, const std::string& prefix, int count, unsigned seed0) {
  std::vector<Mail> mails(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    Mail& m = mails[static_cast<std::size_t>(i)];
    m.subject = prefix + std::to_string(i);
    const std::string bytes = kd::bench::Attachment(seed0 + static_cast<unsigned>(i), i % 10 == 9 ? ts::Eicar() : std::string());
    m.path = dir + "/" + prefix + std::to_string(i) + ".bin";
    std::replace(m.path.begin() + static_cast<long>(dir.size()) + 1, m.path.end(), ' ', '_');
    ts::WriteFile(m.path, bytes);
    m.data = "From: Bench Sender <bench@outside.example>\r\nTo: Jane Doe <jdoe@org.example>\r\n"
             "Subject: " + m.subject + "\r\nMIME-Version: 1.0\r\n"
             "Content-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n"
             "--b0\r\nContent-Type: text/plain\r\n\r\nPlease see the attachment.\r\n"
             "--b0\r\nContent-Type: application/octet-stream; name=\"" + fs::path(m.path).filename().string() +
             "\"\r\nContent-Disposition: attachment; filename=\"" + fs::path(m.path).filename().string() +
             "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64(bytes) + "--b0--\r\n";
  }
  return mails;
}

using Counter = kd::bench::NoteCounter;

// A blocking SMTP client on one connection.
class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The code of the next complete reply, 0 when the connection ended.
  int Reply() {
    for (;;) {
      std::size_t lf = buf_.find("\r\n");
      if (lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 2);
        if (line.size() >= 4 && line[3] == '-') continue;
        return line.size() >= 3 ? std::atoi(line.substr(0, 3).c_str()) : 0;
      }
      char b[4096];
      ssize_t n = recv(fd_, b, sizeof b, 0);
      if (n <= 0) return 0;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

// Sends mails[i] for i = first, first + step, ... on one session; false at
// the first reply that is not the expected one.
bool SmtpShare(int port, const std::vector<Mail>& mails, std::size_t first, std::size_t step, std::string* why) {
  Client c(port);
  if (!c.ok() || c.Reply() != 220) {
    *why = "no greeting";
    return false;
  }
  c.Send("EHLO bench.example\r\n");
  if (c.Reply() != 250) {
    *why = "EHLO refused";
    return false;
  }
  for (std::size_t i = first; i < mails.size(); i += step) {
    c.Send(std::string("MAIL FROM:<bench@outside.example>\r\nRCPT TO:<") + kRecipientAddress + ">\r\nDATA\r\n");
    int a = c.Reply(), b = c.Reply(), d = c.Reply();
    if (a != 250 || b != 250 || d != 354) {
      *why = "envelope refused: " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(d);
      return false;
    }
    c.Send(mails[i].data + ".\r\n");
    if (int r = c.Reply(); r != 250) {
      *why = "message answered " + std::to_string(r);
      return false;
    }
  }
  c.Send("QUIT\r\n");
  c.Reply();
  return true;
}

bool NsfShare(const std::string& data, const std::vector<Mail>& mails, std::size_t first, std::size_t step,
              std::string* why) {
  for (std::size_t i = first; i < mails.size(); i += step) {
    ts::Result r = ts::Nsf(data, {"mail", "send", "--to", kRecipientName, "--from", "Bench Sender <bench@outside.example>",
                                  "--subject", mails[i].subject, "--body", "Please see the attachment.", "--attach",
                                  mails[i].path});
    if (r.code != 0) {
      *why = "nsf mail send: " + r.err;
      return false;
    }
  }
  return true;
}

// The memos built in this process with the platform's mail calls, as nsf
// mail send builds them: the cost of the store without a process start.
bool InProcessShare(const std::vector<Mail>& mails, std::size_t first, std::size_t step, std::string* why) {
  for (std::size_t i = first; i < mails.size(); i += step) {
    DBHANDLE box = NULLHANDLE;
    NOTEHANDLE msg = NULLHANDLE;
    STATUS s = MailOpenMessageFile(nullptr, &box);
    if (!s) s = MailCreateMessage(box, &msg);
    if (!s) s = MailAddHeaderItem(msg, MAIL_FORM_ITEM_NUM, "Memo", 4);
    for (bool recipients : {false, true}) {
      DHANDLE h = NULLHANDLE;
      WORD size = 0;
      void* p = nullptr;
      if (s || (s = ListAllocate(0, 0, TRUE, &h, &p, &size)) != NOERROR) break;
      if (p) OSUnlockObject(h);
      s = ListAddEntry(h, TRUE, &size, 0, kRecipientName, static_cast<WORD>(std::strlen(kRecipientName)));
      if (!s) s = recipients ? MailAddRecipientsItem(msg, h, size) : MailAddHeaderItemByHandle(msg, 0, h, size, 0);
      if (s) kd::tk::FreeQuietly(h);
    }
    const char from[] = "Bench Sender <bench@outside.example>";
    if (!s) s = MailAddHeaderItem(msg, MAIL_FROM_ITEM_NUM, from, sizeof from - 1);
    if (!s) s = MailAddHeaderItem(msg, MAIL_SUBJECT_ITEM_NUM, mails[i].subject.data(),
                                  static_cast<WORD>(mails[i].subject.size()));
    DHANDLE body = NULLHANDLE;
    DWORD len = 0;
    if (!s) s = MailCreateBodyItem(&body, &len);
    if (!s) s = MailAppendBodyItemLine(body, &len, "Please see the attachment.", 26);
    if (!s) s = MailAddBodyItem(msg, body, len, nullptr);
    if (body) kd::tk::FreeQuietly(body);
    if (!s) s = NSFNoteAttachFile(msg, ATTACH_ITEM_NAME, 5, mails[i].path.c_str(),
                                  fs::path(mails[i].path).filename().c_str(), COMPRESS_NONE);
    if (!s) s = MailTransferMessageLocal(msg);
    if (msg) (void)MailCloseMessage(msg);
    if (box) (void)MailCloseMessageFile(box);
    if (s) {
      *why = "in-process send failed with status " + std::to_string(ERR(s));
      return false;
    }
  }
  return true;
}

enum class Way { kSmtp, kNsf, kInProcess };

struct RoundResult {
  double stored = 0;     // mails/s into mail.box
  double delivered = 0;  // mails/s to the mail file
  bool ok = false;
  std::string why;
};

RoundResult Round(Way way, const std::string& data, int port, int connections, const std::vector<Mail>& mails,
                  Clock::duration limit) {
  RoundResult r;
  Counter counter(data + "/" + kMailFile);
  const long before = counter.Count();
  if (before < 0) {
    r.why = "the mail file cannot be counted";
    return r;
  }
  const long want = before + static_cast<long>(mails.size());
  std::atomic<bool> failed{false};
  std::string why;
  std::mutex whyMu;
  const Clock::time_point t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int c = 0; c < connections; ++c) {
    pool.emplace_back([&, c] {
      std::string w;
      bool ok = way == Way::kSmtp ? SmtpShare(port, mails, static_cast<std::size_t>(c), connections, &w)
                : way == Way::kNsf ? NsfShare(data, mails, static_cast<std::size_t>(c), connections, &w)
                                   : InProcessShare(mails, static_cast<std::size_t>(c), connections, &w);
      if (!ok) {
        failed = true;
        std::lock_guard<std::mutex> lock(whyMu);
        why = w;
      }
    });
  }
  for (auto& t : pool) t.join();
  const Clock::time_point stored = Clock::now();
  if (failed) {
    r.why = why;
    return r;
  }
  Clock::time_point last = stored;
  long n = counter.Count();
  while (n < want && Clock::now() - t0 < limit) {
    std::this_thread::sleep_for(20ms);
    long m = counter.Count();
    if (m > n) last = Clock::now();
    n = m;
  }
  if (n < want) {
    r.why = std::to_string(want - n) + " mails not delivered in time";
    return r;
  }
  r.stored = static_cast<double>(mails.size()) / Seconds(stored - t0);
  r.delivered = static_cast<double>(mails.size()) / Seconds(last - t0);
  r.ok = true;
  return r;
}

struct Options {
  int mails = 200;
  int rounds = 3;
  int seconds = 900;
  std::vector<int> connections = {1, 8};
};

int Measure(const std::string& root, const Options& o) {
  const std::string data = root + "/data";
  const std::string files = root + "/files";
  fs::create_directories(files);
  const int port = kd::testsupport::FreePort();
  ts::WriteServerSettings(data, "mailsweep",
                          {"SMTPListen=127.0.0.1:" + std::to_string(port), "SMTPDomain=org.example",
                           "SMTPHostName=mx.org.example"});
  ts::Server::Options options;
  options.ready = [](const ts::Server& s) {
    return ts::Server::TaskReady("mailsweep")(s) && ts::Server::TaskReady("smtpgate")(s);
  };
  ts::Server server(data, options);
  if (!server.Start()) {
    std::fprintf(stderr, "smtp_bench: the server did not come up\n%s", server.Report().c_str());
    return 1;
  }
  if (server.Nsf({"create", kMailFile}).code != 0 ||
      server.Nsf({"person", "add", kRecipientName, "--short", "jdoe", "--mailfile", kMailFile}).code != 0 ||
      server.Nsf({"config", "set", "MailConfiguration", "ActionOnVirus=D", "FileType=0", "SenderYN=0",
                  "AdminYN=0", "RecepientYN=0"}).code != 0) {
    std::fprintf(stderr, "smtp_bench: cannot prepare the data directory\n%s", server.Log().c_str());
    return 1;
  }
  // This process stores memos too (the in-process column): as a client of
  // the same data directory, with the hook loaded as the server's tasks do.
  if (NotesInitDataDir(data.c_str(), "Bench Sender/Org") != NOERROR) {
    std::fprintf(stderr, "smtp_bench: the platform does not start on %s\n", data.c_str());
    return 1;
  }
  std::printf("smtp_bench: rounds of %d mails with one 100 KB attachment (every tenth with EICAR inside), "
              "%d rounds per way and connection count, alternating\n",
              o.mails, o.rounds);
  const auto limit = std::chrono::seconds(o.seconds);
  int rc = 0;
  unsigned seed = 1;
  {
    // Warm up: the engine, the caches, the first checkpoints.
    std::vector<Mail> warm = MakeMails(files, "warm ", 20, 999999);
    Round(Way::kSmtp, data, port, 1, warm, limit);
    Round(Way::kNsf, data, port, 1, warm, limit);
  }
  for (int conns : o.connections) {
    std::vector<double> smtpStored, smtpDelivered, nsfStored, nsfDelivered, inStored;
    for (int r = 0; r < o.rounds; ++r) {
      for (Way way : {Way::kSmtp, Way::kNsf, Way::kInProcess}) {
        const char* name = way == Way::kSmtp ? "smtp" : way == Way::kNsf ? "nsf" : "inproc";
        std::vector<Mail> mails =
            MakeMails(files, std::string(name) + " " + std::to_string(conns) + " " + std::to_string(r) + " ", o.mails,
                      seed);
        seed += static_cast<unsigned>(o.mails);
        RoundResult res = Round(way, data, port, conns, mails, limit);
        for (const Mail& m : mails) fs::remove(m.path);
        if (!res.ok) {
          std::printf("connections %d: %s round %d failed: %s\n", conns, name, r, res.why.c_str());
          rc = 1;
          continue;
        }
        if (way == Way::kSmtp) {
          smtpStored.push_back(res.stored);
          smtpDelivered.push_back(res.delivered);
        } else if (way == Way::kNsf) {
          nsfStored.push_back(res.stored);
          nsfDelivered.push_back(res.delivered);
        } else {
          inStored.push_back(res.stored);
        }
      }
    }
    const double ss = Median(smtpStored), sd = Median(smtpDelivered), ns = Median(nsfStored),
                 nd = Median(nsfDelivered), is = Median(inStored);
    const double rs = ns > 0 ? ss / ns : 0, rd = nd > 0 ? sd / nd : 0;
    std::printf("connections %d: into mail.box  smtp %.1f mails/s, nsf mail send %.1f mails/s, ratio %.3f (target %.2f%s)\n",
                conns, ss, ns, rs, kTarget, rs >= kTarget ? ", met" : ", NOT met");
    std::printf("connections %d: delivered      smtp %.1f mails/s, nsf mail send %.1f mails/s, ratio %.3f (target %.2f%s)\n",
                conns, sd, nd, rd, kTarget, rd >= kTarget ? ", met" : ", NOT met");
    std::printf("connections %d: into mail.box  memos built in this process without a process start %.1f mails/s; "
                "smtp / that %.3f\n",
                conns, is, is > 0 ? ss / is : 0);
    if (rc == 0 && (rs < kTarget || rd < kTarget)) rc = 2;
  }
  NotesTerm();
  return rc;
}

constexpr char kUsage[] =
    "usage: smtp_bench [--mails N] [--rounds R] [--connections LIST] [--seconds T]\n"
    "  Mails coming in over SMTP against the same mails sent with nsf mail send,\n"
    "  on one real server (hook, engine, mail task, router, SMTP listener). For\n"
    "  each connection count of LIST (1,8), R rounds (3) alternate between SMTP on\n"
    "  that many connections, as many nsf mail send processes at once, and the\n"
    "  memos built in this process; each round N fresh mails (200) with one 100 KB\n"
    "  attachment. Medians printed: mails/s into mail.box and delivered, and the\n"
    "  ratios smtp / nsf (target 0.8); all within T seconds per round (900).\n"
    "  Exit status 0 on target, 2 below it, 1 when a round failed.\n";

std::vector<int> ParseList(const char* text) {
  std::vector<int> out;
  for (const char* p = text; *p;) {
    int v = std::atoi(p);
    if (v > 0) out.push_back(v);
    while (*p && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (kd::bench::WantsHelp(argc, argv, kUsage)) return 0;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--mails") o.mails = std::max(1, std::atoi(value));
    else if (flag == "--rounds") o.rounds = std::max(1, std::atoi(value));
    else if (flag == "--seconds") o.seconds = std::max(1, std::atoi(value));
    else if (flag == "--connections") o.connections = ParseList(value);
    else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (argc % 2 == 0 || o.connections.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  char tmpl[] = "/tmp/smtp-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  int rc = 1;
  try {
    rc = Measure(root, o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "smtp_bench: %s\n", e.what());
  }
  if (std::getenv("KELDOR_KEEP_TEST_DATA")) {
    std::printf("kept for inspection: %s\n", root.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return rc;
}
