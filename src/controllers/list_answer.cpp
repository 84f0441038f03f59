#include "controllers/list_answer.h"

#include <utility>

#include "api/answer.h"
#include "api/chunked_body.h"
#include "database/database.h"
#include "models/todo.h"
#include "models/user.h"

namespace todo {
namespace {

// Encodes each record as it arrives, commas between them.
template <class R>
class ListEncoder final : public RecordSink<R> {
 public:
  explicit ListEncoder(web::AnswerBudget* budget) : body_(budget) {}

  void restart() override {
    body_.clear();
    first_ = true;
  }
  Status add(const R& rec) override {
    const bool first = std::exchange(first_, false);
    bool fits = body_.write([&](std::string& out) {
      if (!first) out.push_back(',');
      appendRecord(out, rec);
    });
    if (fits) return Status::Ok();
    refused_ = true;
    body_.clear();
    return Status::Failure("the answer does not fit the budget of large answers");
  }

  bool refused() const { return refused_; }
  ChunkedBody& body() { return body_; }

 private:
  ChunkedBody body_;
  bool first_ = true;
  bool refused_ = false;
};

}  // namespace

template <class R>
web::HandlerResult answerList(web::Context& c, std::string_view message) {
  JsonObject envelope = Envelope(1, message);
  envelope.setNull("data");
  auto [before, after] = envelope.encodeAround("data");
  before.push_back('[');
  after.insert(after.begin(), ']');
  ListEncoder<R> list(c.Budget());
  // A long list is compressed as its rows are encoded, when the caller
  // accepts a coding the server allows.
  const web::AnswerCoding coding = acceptedCoding(c);
  if (coding != web::AnswerCoding::kIdentity) {
    list.body().compressAbove(c.GetAnswerCompression()->minBytes, encoderCoding(coding), before);
  }
  Status st = DBConn->EachRecord(list);
  if (list.refused()) {
    answerOverloaded(c);
    return web::Done();
  }
  // A failed read must not pass for an empty, partial or zeroed list.
  if (!st.ok()) return Fail(c, 500, "Something went wrong");
  if (list.body().compressing()) {
    Result<std::string> packed = list.body().finish(after);
    if (!packed.ok()) return Fail(c, 500, "Something went wrong");
    sendEncodedJson(c, 200, std::move(packed).value(), coding);
  } else {
    // Short of the threshold (or not compressed at all): as it is.
    sendJson(c, 200, list.body().join(before, after));
  }
  c.HoldAnswer(list.body().takeReservation());
  return web::Done();
}

template web::HandlerResult answerList<ToDo>(web::Context&, std::string_view);
template web::HandlerResult answerList<User>(web::Context&, std::string_view);

}  // namespace todo
