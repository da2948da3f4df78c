#pragma once
// What every transcription service's client does alike with a reply: the message for a failed
// status with the service's own explanation, the wait a rate limit asks for, and JSON read without
// keeping more of it than the client uses.
#include <QByteArray>
#include <QString>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "core/http.h"

namespace glasopis {

// Tries of one request while the service answers 429.
inline constexpr int kServiceAttempts = 3;
// Longer waits are a quota for the hour or the day, not a burst: the job says so instead.
inline constexpr double kLongestRateLimitWait = 600.0;

// "{service} ответил ошибкой HTTP {status} {reason}" and what that means for the user: a hint for
// 401/403/404/413/429, else the service's own explanation from a JSON body ({"error": ...},
// {"detail": ...}, Deepgram's {"err_msg": ...} or {"message": ..., "details": ...}), with `secret`
// masked. 401 and 403 carry no server text: some services quote part of the key there.
QString service_status_message(const HttpResponse& response, const QString& service, const QString& secret);

// Seconds to wait before a rate-limited request goes again: its Retry-After header, else the delay
// its message names, else 30 s.
double rate_limit_wait(const HttpResponse& response);

// The deepest nesting a reply may have: a real transcript nests a handful of levels; a hostile
// reply a million levels deep must not cost memory in proportion.
inline constexpr int kMaxReplyDepth = 64;

// `body` parsed as JSON, the members called one of `skip` (at any depth) dropped as they are read,
// so their values never take memory; discarded (is_discarded()) when it is not JSON or nests
// deeper than kMaxReplyDepth.
nlohmann::ordered_json parse_reply_json(const QByteArray& body, std::initializer_list<std::string_view> skip = {});

// One array of a reply whose elements are handed over one by one as they are read and then left
// out of the parsed reply: a long transcript's words never exist twice at once (as the service's
// records and as the program's), which keeps a big reply's memory to a few times its size.
struct StreamedArray {
  // The members leading to the array from the top of the reply ({"result", "transcription",
  // "utterances"}); array positions on the way do not count, so {"utterances", "words"} is the
  // words of every utterance.
  std::vector<std::string> path;
  // Called with each element of that array, in order.
  std::function<void(nlohmann::ordered_json&&)> take;
};

// The arrays of a reply to read as it comes. An element of an outer array is handed over after
// the elements of an inner one it holds (an utterance after its words).
struct StreamedReply {
  std::vector<StreamedArray> arrays;
  // Called before each reply is read, so that a reply read again is not taken twice.
  std::function<void()> restart;
};

// As above, the elements of `streamed`'s arrays going to them instead of into the result (where
// the arrays stay, empty).
nlohmann::ordered_json parse_reply_json(const QByteArray& body, const StreamedReply& streamed,
                                        std::initializer_list<std::string_view> skip = {});

}  // namespace glasopis
