// Throughput of the answer encoder and of the body decoders on bodies of the
// sizes the service sees: single records, a list of a thousand tasks, and
// report tables up to the 4 MiB body limit; and the cost of compressing an
// answer whole.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include "codec/body.h"
#include "codec/compression.h"
#include "codec/json_encoder.h"
#include "models/todo.h"
#include "models/user.h"
#include "web/content_coding.h"
#include "web/request_reader.h"

namespace todo {
namespace {

// Values are a pure function of the index, so runs are comparable: i = 0 gives ID 1, completed,
// and i = 1 gives ID 2, open. The markup characters in the title give the encoder something to
// escape, and the two times differ in form, one with milliseconds and an offset, one in whole UTC
// seconds. Both time literals must parse, as the results are dereferenced directly.
std::vector<ToDo> sampleTasks(int n) {
  std::vector<ToDo> tasks(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    ToDo& t = tasks[static_cast<size_t>(i)];
    t.ID = static_cast<uint64_t>(i + 1);
    t.Title = "Buy milk <2 litres> & bread, task number " + std::to_string(i);
    t.Completed = i % 2 == 0;
    t.CreatedAt = *parseRFC3339("2024-05-06T07:08:09.123+02:00");
    t.UpdatedAt = *parseRFC3339("2024-05-06T07:08:10Z");
  }
  return tasks;
}

// The tasks are built once outside the loop; each iteration pays for a fresh envelope, filling it
// and turning it into text.
void EncodeTaskListEnvelope(benchmark::State& state) {
  const std::optional<std::vector<ToDo>> tasks = sampleTasks(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    JsonObject envelope;
    envelope.setInt("responseCode", 1).setText("responseMessage", "Tasks Fetched Successfully");
    envelope.setList("data", tasks);
    std::string json = envelope.encode();
    bytes += json.size();
    benchmark::DoNotOptimize(json);
  }
  // bytes is already the sum over all iterations, so it isn't multiplied again as in the
  // benchmarks that time a fixed body. With Arg(1000), ten iterations count as 10,000 items.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(EncodeTaskListEnvelope)->Arg(1)->Arg(1000);

void EncodeUser(benchmark::State& state) {
  User user;
  user.ID = 42;
  user.FirstName = "Ann";
  user.LastName = "Lee";
  user.Email = "ann@example.com";
  user.Password = "$2a$10$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234";
  for (auto _ : state) {
    JsonObject envelope;
    envelope.setInt("responseCode", 1).setText("responseMessage", "User Fetched Successfully");
    envelope.setRecord("data", user);
    benchmark::DoNotOptimize(envelope.encode());
  }
}
BENCHMARK(EncodeUser);

void EscapeText(benchmark::State& state) {
  // Mostly ASCII with accents, markup and a few control characters.
  std::string text;
  while (text.size() < (1 << 20)) text += "Caf\xc3\xa9 <b>bold</b> & \"quoted\"\tline\n ";
  // The repeated piece is 35 bytes, so the text ends at 1,048,600 bytes, the first multiple to
  // reach 1 MiB. The output string starts empty in each iteration, so its growth is part of the
  // time.
  for (auto _ : state) {
    std::string out;
    appendJsonString(out, text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(EscapeText);

// The JSON, form and XML benchmarks carry the same user apart from the key spelling, so their
// times can be set side by side; a change to one body belongs in all three. A new User per
// iteration keeps earlier values out of the next decode.
void DecodeUserJson(benchmark::State& state) {
  const std::string body =
      R"({"first_name":"Ann","last_name":"Lee","email":"ann@example.com","password":"secret123",)"
      R"("phone_number":"+44 20 7946 0958","role_id":2})";
  for (auto _ : state) {
    User user;
    Status st = decodeBody("application/json", body, user);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(user);
  }
}
BENCHMARK(DecodeUserJson);

// In form encoding a bare plus means a space, so the phone number's own plus is written %2B:
// %2B44+20 decodes to +44 20.
void DecodeUserForm(benchmark::State& state) {
  const std::string body =
      "FirstName=Ann&LastName=Lee&Email=ann%40example.com&Password=secret123&"
      "PhoneNumber=%2B44+20+7946+0958&RoleID=2";
  for (auto _ : state) {
    User user;
    Status st = decodeBody("application/x-www-form-urlencoded", body, user);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(user);
  }
}
BENCHMARK(DecodeUserForm);

void DecodeUserXml(benchmark::State& state) {
  const std::string body =
      "<User><FirstName>Ann</FirstName><LastName>Lee</LastName><Email>ann@example.com</Email>"
      "<Password>secret123</Password><PhoneNumber>+44 20 7946 0958</PhoneNumber>"
      "<RoleID>2</RoleID></User>";
  for (auto _ : state) {
    User user;
    Status st = decodeBody("application/xml", body, user);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(user);
  }
}
BENCHMARK(DecodeUserXml);

// A report table of `rows` rows of five mixed cells, about 60 bytes a row.
std::string reportBody(int rows) {
  std::string body = R"({"header":["ID","Title","Done","Score","Extra"],"fileName":"r","data":[)";
  for (int i = 0; i < rows; ++i) {
    // The comma goes before each row but the first, so none trails the last; zero rows give an
    // empty data array.
    if (i != 0) body += ',';
    const std::string n = std::to_string(i);
    body.append("[")
        .append(n)
        .append(R"(,"Row )")
        .append(n)
        .append(R"(",true,12.5,{"k":[1,null]}])");
  }
  body.append("]}");
  return body;
}

void DecodeReportJson(benchmark::State& state) {
  const std::string body = reportBody(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    APIRequest req;
    Status st = decodeBody("application/json", body, req);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
// The larger table comes to about 2.7 MB of JSON, under the 4 MiB body limit.
BENCHMARK(DecodeReportJson)->Arg(1000)->Arg(60000);

void DecodeGzipReport(benchmark::State& state) {
  const std::string json = reportBody(20000);
  // compressBound allows for zlib's small wrapper; the extra 32 bytes cover the larger gzip header
  // and trailer, so a single deflate call with Z_FINISH can complete the stream.
  uLongf size = compressBound(static_cast<uLong>(json.size())) + 32;
  std::string gz(size, '\0');
  z_stream zs{};
  // Window bits 31 is 15 + 16: the largest window, with a gzip wrapper in place of the zlib one.
  deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(json.data()));
  zs.avail_in = static_cast<uInt>(json.size());
  zs.next_out = reinterpret_cast<Bytef*>(gz.data());
  zs.avail_out = static_cast<uInt>(gz.size());
  deflate(&zs, Z_FINISH);
  // Cuts off the unused zero bytes, leaving just the gzip stream for the decoder.
  gz.resize(zs.total_out);
  deflateEnd(&zs);
  for (auto _ : state) {
    APIRequest req;
    web::DecodedBody undone = web::decodeContent("gzip", gz, web::RequestReader::kBodyLimit);
    Status st = decodeBody("application/json", undone.body, req);
    benchmark::DoNotOptimize(st);
  }
  // Counts the JSON size rather than the gzip size, so the rate compares with DecodeReportJson
  // although it includes the decompression.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(DecodeGzipReport);

// An answer compressed whole, as sendJson does when ANSWER_COMPRESSION is
// set: a task list's JSON of about 1 KiB (the threshold), 4 KiB and 33 KiB.
void CompressAnswer(benchmark::State& state, BodyEncoder::Coding coding) {
  JsonObject envelope;
  envelope.setInt("responseCode", 1).setText("responseMessage", "Tasks Fetched Successfully");
  const std::optional<std::vector<ToDo>> tasks = sampleTasks(static_cast<int>(state.range(0)));
  envelope.setList("data", tasks);
  const std::string json = envelope.encode();
  size_t out = 0;
  for (auto _ : state) {
    Result<std::string> packed = encodeBody(coding, json);
    out = packed->size();
    benchmark::DoNotOptimize(packed);
  }
  // The rate is in uncompressed bytes; in_bytes and out_bytes are sizes for one answer, so their
  // quotient is the compression ratio.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
  state.counters["in_bytes"] = static_cast<double>(json.size());
  state.counters["out_bytes"] = static_cast<double>(out);
}
BENCHMARK_CAPTURE(CompressAnswer, gzip, BodyEncoder::Coding::kGzip)->Arg(6)->Arg(24)->Arg(200);
BENCHMARK_CAPTURE(CompressAnswer, br, BodyEncoder::Coding::kBrotli)->Arg(6)->Arg(24)->Arg(200);

}  // namespace
}  // namespace todo

// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
