/*
 * Checks both directions between message records and their JSON payloads. Encoding is compared as
 * exact text, so key order, omitted fields and escaping are all part of what is tested. Decoding
 * goes through a table of closures, each of which fills a new record of its own type and compares
 * either the record or the error text. That lets one loop run cases for different message types.
 */
#include "protocol/messages.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "protocol/frame.h"

namespace protocol {
namespace {

// Encodes one message for a table row. EXPECT is used because ASSERT cannot return from a function
// with a result; after a failure the empty text goes on to the comparison, which no expected
// payload matches.
template <class T>
std::string payloadOf(const T& msg) {
  auto got = MarshalPayload(msg);
  EXPECT_TRUE(got.has_value());
  return got.value_or("");
}

// Holds the encoded text, not the message, so records of different types fit in one table. The
// encoding runs while the table is built, before the loop sets a trace, so a failure inside
// payloadOf is reported without the case name.
struct MarshalCase {
  std::string name;
  std::string got;
  std::string want;
};

// Some keys are written even when their value is empty, others are left out. An empty Hello keeps
// client_id as "" but drops token and client_version; RegisterTunnel drops public_port at 0 yet
// writes -5, so the test is for zero and not for a positive number. Ping writes seq even at 0, and
// an empty nonce becomes null instead of "".
TEST(MarshalPayload, KeysOrderAndOmissions) {
  // The same byte throughout makes the base64 repeat: three 0xab bytes give "q6ur", and the two
  // left over after ten such groups give "q6s=".
  const Bytes mac(32, 0xab);
  const MarshalCase cases[] = {
      {"hello without token or version", payloadOf(Hello{.Version = 1}), R"({"version":1,"client_id":""})"},
      {"hello in full", payloadOf(Hello{.Version = 1, .ClientID = "box", .Token = "t0k", .ClientVersion = "1.2.3"}),
       R"({"version":1,"client_id":"box","token":"t0k","client_version":"1.2.3"})"},
      {"empty nonce is null", payloadOf(AuthChallenge{}), R"({"nonce":null})"},
      {"nonce", payloadOf(AuthChallenge{.Nonce = {0, 1, 2}}), R"({"nonce":"AAEC"})"},
      {"mac", payloadOf(AuthResponse{.MAC = mac}), R"({"mac":"q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s="})"},
      {"auth result ok", payloadOf(AuthResult{.OK = true}), R"({"ok":true})"},
      {"auth result refused", payloadOf(AuthResult{.Reason = "revoked"}), R"({"ok":false,"reason":"revoked"})"},
      {"tcp registration without host",
       payloadOf(RegisterTunnel{.ID = "t1", .Kind = "tcp", .PublicPort = 2222, .LocalAddr = "127.0.0.1:22"}),
       R"({"id":"t1","kind":"tcp","public_port":2222,"local_addr":"127.0.0.1:22"})"},
      {"http registration without port",
       payloadOf(RegisterTunnel{.ID = "w", .Kind = "http", .PublicHost = "a.example", .LocalAddr = "localhost:3000"}),
       R"({"id":"w","kind":"http","public_host":"a.example","local_addr":"localhost:3000"})"},
      {"registration of nothing", payloadOf(RegisterTunnel{}), R"({"id":"","kind":"","local_addr":""})"},
      {"accepted", payloadOf(TunnelAccepted{.ID = "w", .PublicAddr = "a.example"}),
       R"({"id":"w","public_addr":"a.example"})"},
      {"rejected with id and reason only", payloadOf(TunnelRejected{.ID = "w", .Reason = "taken"}),
       R"({"id":"w","reason":"taken"})"},
      {"rejected with empty reason", payloadOf(TunnelRejected{.ID = "w"}), R"({"id":"w","reason":""})"},
      {"rejected in full",
       payloadOf(TunnelRejected{.ID = "w",
                                .Reason = "r",
                                .Code = "c",
                                .AlternatePublicHost = "b.example",
                                .AlternatePublicPort = 9,
                                .RetryAfterSec = 30}),
       R"({"id":"w","reason":"r","code":"c","alternate_public_host":"b.example","alternate_public_port":9,"retry_after_sec":30})"},
      {"new stream without remote ip",
       payloadOf(NewStream{.TunnelID = "w", .StreamID = "s1", .LocalAddr = "127.0.0.1:80"}),
       R"({"tunnel_id":"w","stream_id":"s1","local_addr":"127.0.0.1:80"})"},
      {"new stream",
       payloadOf(NewStream{.TunnelID = "w", .StreamID = "s1", .RemoteIP = "192.0.2.1", .LocalAddr = "x:1"}),
       R"({"tunnel_id":"w","stream_id":"s1","remote_ip":"192.0.2.1","local_addr":"x:1"})"},
      {"ping zero is written", payloadOf(Ping{}), R"({"seq":0})"},
      {"pong largest", payloadOf(Pong{.Seq = 18446744073709551615u}), R"({"seq":18446744073709551615})"},
      {"bye without reason", payloadOf(Bye{}), "{}"},
      {"bye", payloadOf(Bye{.Reason = "maintenance"}), R"({"reason":"maintenance"})"},
      {"negative int", payloadOf(RegisterTunnel{.PublicPort = -5}),
       R"({"id":"","kind":"","public_port":-5,"local_addr":""})"},
      {"text is escaped", payloadOf(Bye{.Reason = "a\"b\\c\n\x01"}), R"({"reason":"a\"b\\c\n\u0001"})"},
      {"invalid UTF-8 becomes U+FFFD", payloadOf(Bye{.Reason = "a\xff"}), "{\"reason\":\"a\xef\xbf\xbd\"}"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.got, tc.want);
  }
}

TEST(MarshalPayload, MacIsFortyFourCharactersWithOnePad) {
  // 32 bytes are ten groups of three with two left over: 40 characters, then three more and one
  // pad, 44 in all.
  const auto json = payloadOf(AuthResponse{.MAC = Bytes(32, 7)});
  // The opening {"mac":" takes 8 characters and the closing "} takes 2, so the whole length less
  // 10 is the length of the base64 text.
  const auto text = json.substr(8, json.size() - 10);  // inside {"mac":"..."}
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  // Index 43 is the last character, so this one shows that there is a single pad and not two.
  EXPECT_NE(text[42], '=');
}

// One decoding case: a payload, and either the record expected or the error text.
struct DecodeCase {
  std::string name;
  // The returned error stands for a decoding failure that was not expected. Wrong records and
  // wrong messages are reported inside the closure and leave the result empty.
  std::function<base::Error()> decode;  // decodes into a fresh record and compares
};

// Builds a case that must decode. The closure runs later, from the loop, so it holds its own
// copies of the text and the expected record.
template <class T>
DecodeCase wantRecord(std::string name, std::string json, T want) {
  return {name, [json, want]() -> base::Error {
            // Starts from the defaults, so the comparison also shows that fields which are absent,
            // null or unknown in the payload left nothing behind.
            T got;
            if (auto err = UnmarshalPayload(json, got)) {
              return err;
            }
            EXPECT_EQ(got, want) << json;
            return {};
          }};
}

// Builds a case that must fail with exactly this text. T appears in no parameter, so callers have
// to name it, as in wantError<Hello>.
template <class T>
DecodeCase wantError(std::string name, std::string json, std::string err) {
  return {name, [json, err]() -> base::Error {
            T got;
            auto e = UnmarshalPayload(json, got);
            EXPECT_TRUE(e) << json;
            // The text is compared only if there is an error; a decode that wrongly succeeds is
            // already reported above.
            if (e) {
              EXPECT_EQ(e.Text(), err) << json;
            }
            // Empty even after a failed expectation, since the loop takes a returned error as an
            // unexpected one.
            return {};
          }};
}

TEST(UnmarshalPayload, Cases) {
  // Integer fields take plain integers within their range: 2147483647 fits int32 and one more does
  // not, and 1.0 and 1e2 are refused although their values are whole. A number refused by an
  // integer field is quoted in the message; a value of the wrong kind is named by its kind alone.
  // Base64 errors give an offset into the decoded string: "AAE" lacks its fourth character, so 3,
  // and in "AA-_" the '-' is at 2. A line break inside base64 is skipped. The int32 minimum is
  // written as a subtraction because 2147483648 does not fit a 32-bit int.
  const DecodeCase cases[] = {
      wantRecord("null payload", "null", Hello{}),
      wantRecord("unknown keys ignored", R"({"version":1,"x":{"y":[1,2]},"client_id":"c"})",
                 Hello{.Version = 1, .ClientID = "c"}),
      wantRecord("null fields stay empty", R"({"version":null,"client_id":null,"token":null})", Hello{}),
      wantRecord("keys match without regard to case", R"({"Version":3,"CLIENT_ID":"c"})",
                 Hello{.Version = 3, .ClientID = "c"}),
      wantRecord("later duplicate wins", R"({"client_id":"a","client_id":"b"})", Hello{.ClientID = "b"}),
      wantRecord("escaped key", R"({"client\u005fid":"c"})", Hello{.ClientID = "c"}),
      wantRecord("escaped text", R"({"client_id":"\u00e9\ud83d\ude00\n"})",
                 Hello{.ClientID = "\xc3\xa9\xf0\x9f\x98\x80\n"}),
      wantRecord("int32 bounds", R"({"alternate_public_port":-2147483648,"retry_after_sec":2147483647})",
                 TunnelRejected{.AlternatePublicPort = -2147483647 - 1, .RetryAfterSec = 2147483647}),
      wantRecord("largest seq", R"({"seq":18446744073709551615})", Ping{.Seq = 18446744073709551615u}),
      wantRecord("nonce null", R"({"nonce":null})", AuthChallenge{}),
      wantRecord("nonce empty", R"({"nonce":""})", AuthChallenge{}),
      wantRecord("nonce", R"({"nonce":"AAEC/w=="})", AuthChallenge{.Nonce = {0, 1, 2, 255}}),
      wantRecord("nonce with line break", R"({"nonce":"AAEC\n/w=="})", AuthChallenge{.Nonce = {0, 1, 2, 255}}),
      wantRecord("auth result", R"({"ok":true,"reason":"fine"})", AuthResult{.OK = true, .Reason = "fine"}),
      wantRecord("empty object", "{}", Bye{}),

      wantError<Hello>("int overflow", R"({"version":2147483648})",
                       "cannot unmarshal number 2147483648 into field Hello.version of type int32"),
      wantError<Hello>("int underflow", R"({"version":-2147483649})",
                       "cannot unmarshal number -2147483649 into field Hello.version of type int32"),
      wantError<Hello>("fraction", R"({"version":1.0})",
                       "cannot unmarshal number 1.0 into field Hello.version of type int32"),
      wantError<Hello>("exponent", R"({"version":1e2})",
                       "cannot unmarshal number 1e2 into field Hello.version of type int32"),
      wantError<Hello>("huge number", R"({"version":123456789012345678901234567890})",
                       "cannot unmarshal number 123456789012345678901234567890 into field Hello.version of type int32"),
      wantError<Hello>("string for int", R"({"version":"1"})",
                       "cannot unmarshal string into field Hello.version of type int32"),
      wantError<Hello>("number for text", R"({"client_id":7})",
                       "cannot unmarshal number into field Hello.client_id of type string"),
      wantError<Ping>("seq overflow", R"({"seq":18446744073709551616})",
                      "cannot unmarshal number 18446744073709551616 into field Ping.seq of type uint64"),
      wantError<Ping>("negative seq", R"({"seq":-1})", "cannot unmarshal number -1 into field Ping.seq of type uint64"),
      wantError<AuthResult>("string for bool", R"({"ok":"true"})",
                            "cannot unmarshal string into field AuthResult.ok of type bool"),
      wantError<AuthResult>("number for bool", R"({"ok":1})",
                            "cannot unmarshal number into field AuthResult.ok of type bool"),
      wantError<AuthChallenge>("invalid base64", R"({"nonce":"AAE"})", "illegal base64 data at input byte 3"),
      wantError<AuthChallenge>("url alphabet", R"({"nonce":"AA-_"})", "illegal base64 data at input byte 2"),
      wantError<AuthChallenge>("array for bytes", R"({"nonce":[1,2]})",
                               "cannot unmarshal array into field AuthChallenge.nonce of type bytes"),
      wantError<Hello>("array payload", "[1]", "cannot unmarshal array into value of type protocol.Hello"),
      wantError<Hello>("string payload", R"("hello")", "cannot unmarshal string into value of type protocol.Hello"),
      wantError<Hello>("invalid JSON", R"({"version":1)", "unexpected end of JSON input"),
      wantError<Hello>("empty text", "", "unexpected end of JSON input"),
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Expectations that fail inside the closure are reported under this case's trace as well.
    auto err = tc.decode();
    EXPECT_FALSE(err) << err.Text();
  }
}

}  // namespace
}  // namespace protocol
