// The assistant's searches of a memory card's day. The seed's "cardSearch" either holds "states",
// answered in turn whatever was asked, or "moments" of the cards' days, each {"camera": serial,
// "start": local wall-clock "YYYY-MM-DDTHH:MM:SS", "note", "words": [what it shows], "thumb": file}:
// a search then finds the moments of the asked camera, day and hours whose words the question uses.
#include "routes.h"

#include "../router.h"
#include "../world.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace fake_cloud {

namespace {

// Searches live beside the seed, so a reset forgets them: {"reads": n, "ask": the request body}.
nlohmann::json &_searches(World &world) {
  nlohmann::json &searches = world.data["__cardSearches"];
  if (!searches.is_object()) searches = nlohmann::json::object();
  return searches;
}

nlohmann::json _seed(World &world) {
  const nlohmann::json seed = world.data.value("cardSearch", nlohmann::json::object());
  return seed.is_object() ? seed : nlohmann::json::object();
}

std::vector<std::string> _wordsOf(const std::string &text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

// The moments that answer `ask`, in the seed's order.
std::vector<nlohmann::json> _matches(const nlohmann::json &moments, const nlohmann::json &ask) {
  const std::string camera = textField(ask, "camera");
  const std::string date = textField(ask, "date");  // YYYYMMDD
  const std::string from = textField(ask, "from");  // HH:MM or empty
  const std::string to = textField(ask, "to");
  const std::vector<std::string> asked = _wordsOf(textField(ask, "query"));
  std::vector<nlohmann::json> found;
  for (const auto &moment : moments) {
    if (!moment.is_object()) continue;
    const std::string start = textField(moment, "start");
    if (start.size() < 16 || textField(moment, "camera") != camera) continue;
    const std::string day = start.substr(0, 4) + start.substr(5, 2) + start.substr(8, 2);
    const std::string clock = start.substr(11, 5);
    if (day != date || (!from.empty() && clock < from) || (!to.empty() && clock >= to)) continue;
    const nlohmann::json words = moment.value("words", nlohmann::json::array());
    const bool named = std::any_of(asked.begin(), asked.end(), [&](const std::string &word) {
      return words.is_array() && std::any_of(words.begin(), words.end(), [&](const nlohmann::json &w) {
               return w.is_string() && _wordsOf(w.get<std::string>()) == std::vector<std::string>{word};
             });
    });
    if (named) found.push_back(moment);
  }
  return found;
}

Reply _start(Context &context) {
  const std::string id = context.world.newId("cs");
  _searches(context.world)[id] = {{"reads", 0}, {"ask", context.request.object()}};
  return Reply::ok({{"id", id}});
}

// With moments: running at the first read, then finished with what answers the question. With
// states: the next one, the last repeated.
Reply _state(Context &context) {
  nlohmann::json &searches = _searches(context.world);
  const std::string id = context.request.params.at("id");
  if (!searches.contains(id)) return Reply::error(404, "No such search.");
  nlohmann::json &search = searches[id];
  const size_t reads = search.value("reads", size_t(0));
  search["reads"] = reads + 1;
  const nlohmann::json seed = _seed(context.world);
  const nlohmann::json moments = seed.value("moments", nlohmann::json());
  if (moments.is_array()) {
    const long total = seed.value("total", 48L);
    if (reads == 0)
      return Reply::ok({{"state", "running"},
                        {"total", total},
                        {"checked", total / 4},
                        {"skipped", 0},
                        {"matches", nlohmann::json::array()}});
    nlohmann::json matches = nlohmann::json::array();
    for (const auto &moment : _matches(moments, search["ask"]))
      matches.push_back({{"start", textField(moment, "start")}, {"note", textField(moment, "note")}});
    return Reply::ok(
        {{"state", "finished"}, {"total", total}, {"checked", total}, {"skipped", 0}, {"matches", matches}});
  }
  const nlohmann::json states = seed.value("states", nlohmann::json::array());
  if (!states.is_array() || states.empty())
    return Reply::ok({{"state", "finished"}, {"total", 0}, {"checked", 0}, {"matches", nlohmann::json::array()}});
  return Reply::ok(states[std::min(reads, states.size() - 1)]);
}

// The picture of match `index`: that moment's own, else the seed's one for every match.
Reply _thumb(Context &context) {
  nlohmann::json &searches = _searches(context.world);
  const std::string id = context.request.params.at("id");
  if (!searches.contains(id)) return Reply::error(404, "No such search.");
  const nlohmann::json seed = _seed(context.world);
  std::string thumb = textField(seed, "thumb");
  const nlohmann::json moments = seed.value("moments", nlohmann::json());
  if (moments.is_array()) {
    const std::vector<nlohmann::json> matches = _matches(moments, searches[id]["ask"]);
    const std::string index = context.request.params.at("index");
    const bool whole = !index.empty() && std::all_of(index.begin(), index.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c));
    });
    if (!whole || index.size() > 6 || std::stoul(index) >= matches.size()) return Reply::error(404, "No such match.");
    const std::string own = textField(matches[std::stoul(index)], "thumb");
    if (!own.empty()) thumb = own;
  }
  if (thumb.empty()) return Reply::error(404, "No picture.");
  Reply reply;
  reply.envelopeAllowed = false;
  reply.contentType = "image/jpeg";
  reply.file = FileBody{thumb};
  return reply;
}

}  // namespace

void addCardSearchRoutes(Router &router) {
  router.add("POST", "/v2/alerts/card-search", Access::account, _start);
  router.add("GET", "/v2/alerts/card-search/{id}", Access::account, _state);
  router.add("GET", "/v2/alerts/card-search/{id}/thumb/{index}", Access::account, _thumb);
}

}  // namespace fake_cloud
