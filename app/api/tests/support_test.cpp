/*
 * Checks SupportRepository over a fake cloud seeded with uneven tickets, so that one set of rows
 * drives the rules for defaults, fallbacks and skipped junk. The tickets are read as a list and
 * singly, then opened and replied to, with the sent bodies compared. A reply whose overall shape
 * is wrong must raise FormatError instead of being skipped.
 */
#include "app/api/format_error.h"
#include "app/api/support.h"

#include "api_fixture.h"

namespace {

QJsonObject supportSeed() {
  QJsonObject seed = standardSeed();
  seed["tickets"] = QJsonDocument::fromJson(R"([
      42,
      {"subject": "no id here"},
      {"id": "t1", "subject": "Gate camera offline", "status": "waiting_customer",
       "device_name": "  Gate ", "device_serial": "TWK0001", "updated_at": "2026-01-05T09:07:00Z",
       "messages": [
         {"author_role": "customer", "body": "It stopped.", "created_at": "2026-01-05T08:00:00Z"},
         {"author_role": "agent", "author_name": "  Priya ", "body": "Is its light on?"},
         {"author_role": "agent", "author_name": "   "},
         "junk",
         {"body": "No role", "created_at": "soon"}]},
      {"id": 7, "status": "", "device_name": "", "device_serial": " ABC ", "message_count": "x"},
      {"id": "t3", "status": "escalated", "message_count": 2.9, "updated_at": "later"},
      {"id": "t4", "status": null, "device_name": " ", "device_serial": ""}
    ])")
                        .array();
  return seed;
}

class SupportOverCloud : public ApiTest {
 protected:
  // The seed goes to the base class, which is built first and provides the client that the
  // repository and signIn then use.
  SupportOverCloud() : ApiTest(supportSeed()), repository(client.get()) { signIn(); }

  // Parsing the sent text makes comparisons independent of key order. Without a request the result
  // is an empty object, since last() must not be called on an empty array.
  QJsonObject lastBody(const QString &method, const QString &path) {
    const QJsonArray sent = cloud.requests(method, path);
    return sent.isEmpty() ? QJsonObject()
                          : QJsonDocument::fromJson(sent.last().toObject()["body"].toString().toUtf8()).object();
  }

  SupportRepository repository;
};

TEST_F(SupportOverCloud, TicketListSkipsJunkRows) {
  const QList<SupportTicket> tickets = runTask(repository.tickets());
  // Six rows are seeded; the bare 42 and the row without an id drop out.
  ASSERT_EQ(tickets.size(), 4);

  const SupportTicket &t1 = tickets[0];
  EXPECT_EQ(t1.id(), "t1");
  EXPECT_EQ(t1.subject(), "Gate camera offline");
  EXPECT_EQ(t1.statusWords(), "Waiting for your reply");
  EXPECT_TRUE(t1.yourTurn());
  EXPECT_FALSE(t1.closed());
  EXPECT_EQ(t1.device(), QString("Gate"));
  EXPECT_TRUE(t1.messages().isEmpty());  // the list leaves them out
  // All five entries of the seeded array count, "junk" too, although reading the ticket itself
  // yields four messages.
  EXPECT_EQ(t1.messageCount(), 5);
  EXPECT_EQ(t1.updatedAt(), QDateTime::fromString("2026-01-05T09:07:00Z", Qt::ISODate).toLocalTime());

  // The numeric id turns into text and the empty status stays empty, while the empty device name
  // gives way to the trimmed serial.
  const SupportTicket &t7 = tickets[1];
  EXPECT_EQ(t7.id(), "7");
  EXPECT_EQ(t7.status(), "");
  EXPECT_EQ(t7.statusWords(), "");
  EXPECT_EQ(t7.device(), QString("ABC"));
  EXPECT_EQ(t7.messageCount(), 0);  // not a number: read as none, the list stays whole
  EXPECT_EQ(t7.updatedAt(), std::nullopt);

  // A status with no wording of its own is shown as it came, and a count of 2.9 is cut to 2, not
  // rounded.
  EXPECT_EQ(tickets[2].statusWords(), "escalated");
  EXPECT_EQ(tickets[2].messageCount(), 2);
  EXPECT_EQ(tickets[2].subject(), "");

  // Null, unlike empty text, makes the status "open". With name and serial both blank there is no
  // device.
  EXPECT_EQ(tickets[3].status(), "open");
  EXPECT_EQ(tickets[3].statusWords(), "Open");
  EXPECT_EQ(tickets[3].device(), std::nullopt);
}

TEST_F(SupportOverCloud, OneTicketWithItsMessages) {
  const SupportTicket ticket = runTask(repository.ticket("t1"));
  ASSERT_EQ(ticket.messages().size(), 4);
  EXPECT_TRUE(ticket.messages()[0].mine());
  EXPECT_EQ(ticket.messages()[0].author(), "You");
  EXPECT_EQ(ticket.messages()[0].body(), "It stopped.");
  EXPECT_EQ(ticket.messages()[0].createdAt(), QDateTime::fromString("2026-01-05T08:00:00Z", Qt::ISODate).toLocalTime());
  EXPECT_FALSE(ticket.messages()[1].mine());
  EXPECT_EQ(ticket.messages()[1].author(), "Priya");
  // A blank agent name falls back to "Support"; the message after it has no role and so counts as
  // the customer's own.
  EXPECT_EQ(ticket.messages()[2].author(), "Support");
  EXPECT_EQ(ticket.messages()[2].body(), "");
  EXPECT_TRUE(ticket.messages()[3].mine());
  EXPECT_EQ(ticket.messages()[3].createdAt(), std::nullopt);

  EXPECT_EQ(failure(repository.ticket("nope")), std::make_pair(404, QString("Ticket not found.")));
}

TEST_F(SupportOverCloud, OpenAndReply) {
  // An unset device and reason are left out of the body, not sent as null.
  const SupportTicket plain = runTask(repository.open({"Question", "How do I share a clip?", {}, {}}));
  EXPECT_EQ(lastBody("POST", "/v2/support/tickets"),
            (QJsonObject{{"subject", "Question"}, {"body", "How do I share a clip?"}}));
  EXPECT_EQ(plain.status(), "open");
  EXPECT_EQ(plain.messages().size(), 1);
  EXPECT_EQ(plain.device(), std::nullopt);

  const SupportTicket about =
      runTask(repository.open({"Camera check", "Finding: ...", QString("d/2"), QString("power")}));
  EXPECT_EQ(
      lastBody("POST", "/v2/support/tickets"),
      (QJsonObject{{"subject", "Camera check"}, {"body", "Finding: ..."}, {"device_id", "d/2"}, {"reason", "power"}}));
  // The request named the device only by its id, so this text comes from the reply.
  EXPECT_EQ(about.device(), QString("DERU0002"));

  runTask(repository.reply("t1", "Yes, it is."));
  EXPECT_EQ(lastBody("POST", "/v2/support/tickets/t1/messages"), (QJsonObject{{"body", "Yes, it is."}}));
  // Replying moved the ticket on from waiting_customer, which shows only when it is read again.
  EXPECT_EQ(runTask(repository.ticket("t1")).statusWords(), "In progress");

  EXPECT_EQ(failure(repository.open({" ", "body", {}, {}})),
            std::make_pair(400, QString("A ticket needs a subject and a message.")));
}

TEST_F(SupportOverCloud, RepliesOfTheWrongShape) {
  // A list wrapped in an object is refused: the reply must be the array itself.
  cloud.script("GET", "/v2/support/tickets", {QJsonObject{{"body", QJsonObject{{"tickets", QJsonArray()}}}}});
  cloud.script("GET", "/v2/support/tickets/t1",
               {QJsonObject{{"body", QJsonObject{{"subject", "no id"}}}}, QJsonObject{{"body", QJsonArray()}}});
  try {
    runTask(repository.tickets());
    ADD_FAILURE() << "a non-list parsed";
  } catch (const FormatError &error) {
    EXPECT_STREQ(error.what(), "not a ticket list");
  }
  // Each pass uses up one scripted reply: first an object without an id, then an array.
  for (int i = 0; i < 2; ++i) {
    try {
      runTask(repository.ticket("t1"));
      ADD_FAILURE() << "not a ticket parsed";
    } catch (const FormatError &error) {
      EXPECT_STREQ(error.what(), "not a ticket");
    }
  }
}

}  // namespace
