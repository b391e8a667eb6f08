#include "api/templates.h"

#include <locale.h>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cwctype>
#include <iostream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>
#include <ctemplate/template_emitter.h>
#include <ctemplate/template_modifiers.h>
#include <fmt/format.h>

#include "api/guides/guides.h"
#include "textfmt/textfmt.h"
#include "webassets/assets.h"

namespace dodive::api {

using nlohmann::json;

namespace {

constexpr auto kStrip = ctemplate::STRIP_BLANK_LINES;
constexpr std::string_view kLayout = "layout.html";
constexpr int kMaxPartialDepth = 8;

// ---- UTF-8 helpers --------------------------------------------------------------------------

// Decodes one code point at s[i]; returns its length (1 for a broken sequence).
size_t DecodeRune(std::string_view s, size_t i, char32_t& out) {
  unsigned char c = s[i];
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    out = 0xFFFD;
    return 1;
  }
  if (n == 1) {
    out = c;
    return 1;
  }
  char32_t r = c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) {
      out = 0xFFFD;
      return 1;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  out = r;
  return n;
}

void EncodeRune(char32_t r, std::string& out) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

char32_t UpperRune(char32_t r) {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  if (loc == static_cast<locale_t>(0)) return r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
}

// ---- JSON for scripts -------------------------------------------------------------------------

std::string EscapeForScript(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// ---- template modifiers -------------------------------------------------------------------

class UpperModifier : public ctemplate::TemplateModifier {
  void Modify(const char* in, size_t n, const ctemplate::PerExpandData*,
              ctemplate::ExpandEmitter* out, const std::string&) const override {
    out->Emit(tmpl::upper(std::string_view(in, n)));
  }
};

// A number in German form ("1.234", "66,79"); any other text unchanged.
class NumberModifier : public ctemplate::TemplateModifier {
  void Modify(const char* in, size_t n, const ctemplate::PerExpandData*,
              ctemplate::ExpandEmitter* out, const std::string&) const override {
    out->Emit(tmpl::formatNumber(std::string_view(in, n)));
  }
};

class InitialModifier : public ctemplate::TemplateModifier {
  void Modify(const char* in, size_t n, const ctemplate::PerExpandData*,
              ctemplate::ExpandEmitter* out, const std::string&) const override {
    out->Emit(tmpl::initial(std::string_view(in, n)));
  }
};

// Re-encodes a JSON text for a script element; anything unreadable becomes null. The parse
// check only lets this modifier appear inside <script> elements.
class ScriptJSONModifier : public ctemplate::TemplateModifier {
  void Modify(const char* in, size_t n, const ctemplate::PerExpandData*,
              ctemplate::ExpandEmitter* out, const std::string&) const override {
    json v = json::parse(std::string_view(in, n), nullptr, false);
    if (v.is_discarded()) {
      out->Emit("null");
      return;
    }
    out->Emit(ScriptJSONLenient(v));
  }
};

// A guide body: the author's markup rendered by renderGuideBody, which escapes everything
// first. The one place where a page receives HTML made on the server; the parse check keeps
// it out of scripts and attributes.
class GuideBodyModifier : public ctemplate::TemplateModifier {
  void Modify(const char* in, size_t n, const ctemplate::PerExpandData*,
              ctemplate::ExpandEmitter* out, const std::string&) const override {
    out->Emit(renderGuideBody(std::string_view(in, n)));
  }
};

void RegisterModifiers() {
  static std::once_flag once;
  std::call_once(once, [] {
    static UpperModifier upper;
    static InitialModifier initial;
    static NumberModifier number;
    static ScriptJSONModifier scriptJSON;
    static GuideBodyModifier guideBody;
    ctemplate::AddModifier("x-upper", &upper);
    ctemplate::AddModifier("x-initial", &initial);
    ctemplate::AddModifier("x-num", &number);
    ctemplate::AddXssSafeModifier("x-json", &scriptJSON);
    ctemplate::AddXssSafeModifier("x-guide-body", &guideBody);
  });
}

// ---- parse-time preparation -----------------------------------------------------------------

std::string StripPragma(std::string_view text) {
  constexpr std::string_view pragma = "{{%AUTOESCAPE";
  auto pos = text.find(pragma);
  if (pos == std::string_view::npos) return std::string(text);
  auto end = text.find("}}", pos);
  if (end == std::string_view::npos) return std::string(text);
  end += 2;
  if (end < text.size() && text[end] == '\n') ++end;
  return std::string(text.substr(0, pos)) + std::string(text.substr(end));
}

using FileMap = std::unordered_map<std::string, std::string>;

// Replaces {{>name}} (other than the layout's content slot) with the text of
// partials/name.html.
// {{>infoContent}} is the page's own explanation text, info/<page file>, or nothing.
Result<std::string> InlinePartials(const std::string& page, const std::string& name,
                                   std::string_view text, const FileMap& files, int depth) {
  if (depth > kMaxPartialDepth) return Errf("{}: partials nested too deeply", name);
  std::string out;
  size_t i = 0;
  while (true) {
    auto pos = text.find("{{>", i);
    if (pos == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    auto end = text.find("}}", pos);
    if (end == std::string_view::npos) return Errf("{}: unterminated include", name);
    std::string ref(text.substr(pos + 3, end - pos - 3));
    out.append(text.substr(i, pos - i));
    if (ref == "content") {
      out.append(text.substr(pos, end + 2 - pos));
    } else if (ref == "infoContent") {
      auto it = files.find("info/" + page);
      if (it != files.end()) {
        auto inner = InlinePartials(page, it->first, StripPragma(it->second), files, depth + 1);
        if (!inner) return std::unexpected(inner.error());
        out.append(*inner);
      }
    } else {
      auto it = files.find("partials/" + ref + ".html");
      if (it == files.end()) return Errf("{}: unknown partial {:?}", name, ref);
      auto inner = InlinePartials(page, it->first, StripPragma(it->second), files, depth + 1);
      if (!inner) return std::unexpected(inner.error());
      out.append(*inner);
    }
    i = end + 2;
  }
  return out;
}

// Every page must escape by context, and raw output is allowed only as re-encoded JSON inside
// a script element.
Status CheckEscaping(const std::string& name, const std::string& text) {
  if (!text.starts_with("{{%AUTOESCAPE context=\"HTML\"}}")) {
    return Errf("{}: must start with {{{{%AUTOESCAPE context=\"HTML\"}}}}", name);
  }
  std::string lower = textfmt::AsciiLower(text);
  size_t i = 0;
  while ((i = text.find("{{", i)) != std::string::npos) {
    auto end = text.find("}}", i);
    if (end == std::string::npos) break;
    std::string_view tag(text.data() + i, end - i);
    if (tag.find(":none") != std::string_view::npos) {
      return Errf("{}: escaping may not be switched off ({})", name, tag);
    }
    if (tag.find(":x-guide-body") != std::string_view::npos) {
      // Only as element content: not inside a script, a tag or an attribute.
      auto open = lower.rfind("<script", i);
      auto close = lower.rfind("</script", i);
      auto lt = text.rfind('<', i), gt = text.rfind('>', i);
      if ((open != std::string::npos && (close == std::string::npos || close < open)) ||
          (lt != std::string::npos && (gt == std::string::npos || gt < lt))) {
        return Errf("{}: x-guide-body only as element content ({})", name, tag);
      }
    }
    if (tag.find(":x-json") != std::string_view::npos) {
      auto open = lower.rfind("<script", i);
      auto close = lower.rfind("</script", i);
      if (open == std::string::npos || (close != std::string::npos && close > open)) {
        return Errf("{}: x-json only inside a script element ({})", name, tag);
      }
    }
    i = end + 2;
  }
  return Ok();
}

// ---- dictionaries ---------------------------------------------------------------------------

bool Truthy(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return false;
    case json::value_t::boolean:
      return v.get<bool>();
    case json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case json::value_t::number_integer:
      return v.get<long long>() != 0;
    case json::value_t::number_unsigned:
      return v.get<unsigned long long>() != 0;
    case json::value_t::number_float:
      return v.get<double>() != 0;
    case json::value_t::array:
    case json::value_t::object:
    case json::value_t::binary:
      return !v.empty();
  }
  return false;
}

// ---- dictionary keys ----------------------------------------------------------------------------

// ctemplate files every dictionary key that comes without its id into a process-wide id-to-name
// map (kept for its dumps), under one reader/writer lock of the whole library, several times
// per key. With every worker filling a page's dictionaries at once, that lock was most of a
// page's cost. A key handed over with its id skips the map, so the names the templates use are
// interned when a set is parsed: each text once per process, with its id computed and
// registered once, and never freed (ctemplate keeps a pointer to it). At most
// kMaxInternedKeys are interned; further names take ctemplate's own road.
constexpr size_t kMaxInternedKeys = 16384;

struct InternedKey {
  std::string text;
  ctemplate::StaticTemplateString sts;
};

struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct InternedKeys {
  std::mutex mu;
  std::unordered_map<std::string, const InternedKey*, KeyHash, std::equal_to<>> all;
};

InternedKeys& internedKeys() {
  static auto* keys = new InternedKeys();  // never freed: ctemplate points into it
  return *keys;
}

const InternedKey* InternKey(std::string_view key) {
  auto& g = internedKeys();
  std::lock_guard lk(g.mu);
  if (auto it = g.all.find(key); it != g.all.end()) return it->second;
  if (g.all.size() >= kMaxInternedKeys) return nullptr;
  auto* e = new InternedKey{std::string(key), {}};
  e->sts.do_not_use_directly_ = {e->text.data(), e->text.size(), ctemplate::kIllegalTemplateId};
  ctemplate::StaticTemplateStringInitializer computeIdAndRegister(&e->sts);
  g.all.emplace(e->text, e);
  return e;
}

// ---- the names a template uses ------------------------------------------------------------------

// A name of a template set: a word inside the {{...}} tags of one of its templates (a superset of
// the names they look up), and the word X of every not_X. Only data under these names can change
// what a template expands to, so only they go into its dictionaries.
struct Word {
  uint32_t id = 0;
  std::string_view text;             // the key of the set's word map
  const InternedKey* key = nullptr;  // null past the interned limit
  const Word* notWord = nullptr;     // "not_" + text, when a template names it
  ctemplate::TemplateString Key() const {
    return key ? ctemplate::TemplateString(key->sts)
               : ctemplate::TemplateString(text.data(), text.size());
  }
};
using WordMap = std::unordered_map<std::string, Word, KeyHash, std::equal_to<>>;

// How one template (its partials inlined) uses each word of the set, by word id.
constexpr uint8_t kNamed = 1;    // inside its tags
constexpr uint8_t kSection = 2;  // opens a section: {{#word}}
using NameFlags = std::vector<uint8_t>;

// The words of a template text with their kNamed / kSection flags.
std::unordered_map<std::string, uint8_t> TagNames(std::string_view text) {
  std::unordered_map<std::string, uint8_t> names;
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  size_t i = 0;
  while ((i = text.find("{{", i)) != std::string_view::npos) {
    size_t end = text.find("}}", i + 2);
    if (end == std::string_view::npos) end = text.size();
    bool section = i + 2 < end && text[i + 2] == '#';
    for (size_t k = i + 2; k < end;) {
      if (!word(text[k])) {
        ++k;
        continue;
      }
      size_t b = k;
      while (k < end && word(text[k])) ++k;
      uint8_t& f = names[std::string(text.substr(b, k - b))];
      f |= kNamed;
      if (section && b == i + 3) f |= kSection;
    }
    i = end;
  }
  return names;
}

}  // namespace

// ---- template set -----------------------------------------------------------------------------

class TemplateSet {
 public:
  mutable ctemplate::TemplateCache cache;  // expanding is safe concurrently once frozen
  // Every word of the set; read-only once parsed.
  WordMap words;
  NameFlags layoutNames;                             // the layout, its partials inlined
  std::unordered_map<std::string, NameFlags> pages;  // page file name -> its names
};

namespace {

// Fills a template's dictionary from page data, with only the names the template uses: a name it
// never names cannot change what it expands to (a name looked up inside a section falls back to
// the enclosing dictionaries by the same name, which is filled too). Text values are handed over
// without a copy: the data outlives the expansion.
class DictFiller {
 public:
  DictFiller(const TemplateSet& set, const NameFlags& names) : set_(set), names_(names) {
    if (auto it = set.words.find(std::string_view("it")); it != set.words.end()) it_ = &it->second;
  }

  void Dict(ctemplate::TemplateDictionary* d, const json& data) const {
    if (!data.is_object()) return;
    for (auto it = data.begin(); it != data.end(); ++it) {
      auto w = set_.words.find(std::string_view(it.key()));
      if (w != set_.words.end()) Value(d, w->second, it.value());
    }
  }

  void Value(ctemplate::TemplateDictionary* d, const Word& w, const json& v) const {
    const uint8_t f = names_[w.id];
    const bool truthy = Truthy(v);
    if (!truthy && w.notWord && (names_[w.notWord->id] & kSection))
      d->ShowSection(w.notWord->Key());
    if (f == 0) return;
    const bool section = f & kSection;
    switch (v.type()) {
      case json::value_t::string: {
        const auto& text = v.get_ref<const std::string&>();
        d->SetValueWithoutCopy(w.Key(), ctemplate::TemplateString(text.data(), text.size()));
        if (truthy && section) d->ShowSection(w.Key());
        break;
      }
      case json::value_t::number_integer:
      case json::value_t::number_unsigned:
      case json::value_t::number_float: {
        std::string text = v.dump();
        d->SetValue(w.Key(), ctemplate::TemplateString(text.data(), text.size()));
        if (truthy && section) d->ShowSection(w.Key());
        break;
      }
      case json::value_t::boolean:
        if (truthy && section) d->ShowSection(w.Key());
        break;
      case json::value_t::object:
        if (truthy && section) Dict(d->AddSectionDictionary(w.Key()), v);
        break;
      case json::value_t::array:
        if (!section) break;
        for (const auto& el : v) {
          auto* sub = d->AddSectionDictionary(w.Key());
          if (el.is_object()) {
            Dict(sub, el);
          } else if (it_) {
            Value(sub, *it_, el);
          }
        }
        break;
      default:
        break;
    }
  }

 private:
  const TemplateSet& set_;
  const NameFlags& names_;
  const Word* it_ = nullptr;
};

std::string& AssetVersionRef() {
  static std::string v = "dev";
  return v;
}

}  // namespace

Result<std::shared_ptr<TemplateSet>> ParseTemplateFiles(
    const std::vector<std::pair<std::string, std::string>>& files) {
  RegisterModifiers();
  FileMap map(files.begin(), files.end());
  auto layoutIt = map.find(std::string(kLayout));
  if (layoutIt == map.end()) return Err("templates/layout.html is missing");
  auto set = std::make_shared<TemplateSet>();

  // ctemplate reports parse errors on standard error; keep them for the error value.
  std::ostringstream captured;
  struct Restore {
    std::streambuf* old;
    ~Restore() { std::cerr.rdbuf(old); }
  } restore{std::cerr.rdbuf(captured.rdbuf())};

  // Each template's names, its partials inlined; the layout's first.
  std::vector<std::pair<std::string, std::unordered_map<std::string, uint8_t>>> used;
  auto add = [&](const std::string& name, const std::string& text) -> Status {
    auto inlined = InlinePartials(name, name, text, map, 0);
    if (!inlined) return std::unexpected(inlined.error());
    DODIVE_TRY(CheckEscaping(name, *inlined));
    used.emplace_back(name, TagNames(*inlined));
    captured.str("");
    if (!set->cache.StringToTemplateCache(name, *inlined, kStrip)) {
      std::string why = captured.str();
      while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
      return Errf("{}: {}", name, why.empty() ? "syntax error" : why);
    }
    return Ok();
  };

  DODIVE_TRY(add(layoutIt->first, layoutIt->second));
  std::vector<std::string> names;
  for (const auto& [name, _] : map) {
    if (name == kLayout || name.find('/') != std::string::npos || !name.ends_with(".html")) {
      continue;
    }
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) DODIVE_TRY(add(name, map[name]));

  // The set's words (X too for every not_X), interned, then each template's flags by word id.
  auto addWord = [&](std::string_view text) {
    auto [it, fresh] = set->words.try_emplace(std::string(text));
    if (fresh) {
      it->second.id = static_cast<uint32_t>(set->words.size() - 1);
      it->second.text = it->first;
      it->second.key = InternKey(it->first);
    }
    return &it->second;
  };
  for (const auto& [_, words] : used) {
    for (const auto& [w, f] : words) {
      Word* word = addWord(w);
      if (w.starts_with("not_") && w.size() > 4) addWord(w.substr(4))->notWord = word;
    }
  }
  for (const auto& [name, words] : used) {
    NameFlags flags(set->words.size(), 0);
    for (const auto& [w, f] : words) flags[set->words.find(w)->second.id] = f;
    if (name == kLayout) {
      set->layoutNames = std::move(flags);
    } else {
      set->pages.emplace(name, std::move(flags));
    }
  }
  set->cache.Freeze();
  return set;
}

namespace {

struct Published {
  std::shared_mutex mu;
  std::shared_ptr<TemplateSet> set;
  std::optional<Error> err;
  std::once_flag once;
};
Published& published() {
  static Published p;
  return p;
}

}  // namespace

Status parseTemplates() {
  auto& p = published();
  std::call_once(p.once, [&] {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& f : webassets::All()) {
      if (!f.path.starts_with("templates/")) continue;
      files.emplace_back(std::string(f.path.substr(10)), std::string(f.data));
    }
    auto set = ParseTemplateFiles(files);
    std::unique_lock lk(p.mu);
    if (set) {
      p.set = *set;
    } else {
      p.err = set.error();
    }
  });
  std::shared_lock lk(p.mu);
  if (p.err) return std::unexpected(*p.err);
  return Ok();
}

void setAssetVersion(std::string_view commit) {
  if (commit.empty() || commit == "dev" || commit == "none" || commit == "unknown") {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    std::string s;
    unsigned long long v = secs < 0 ? 0 : static_cast<unsigned long long>(secs);
    do {
      s.insert(s.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
      v /= 36;
    } while (v);
    AssetVersionRef() = s;
  } else {
    AssetVersionRef() = std::string(commit);
  }
}

std::string assetVersion() {
  return AssetVersionRef();
}

Result<std::string> RenderToString(const TemplateSet& set, std::string_view page, PageData data,
                                   bool layout) {
  std::string name(page);
  if (!set.pages.contains(name)) return Errf("Template error: unknown page {}", name);
  PageData full = data.is_object() ? std::move(data) : PageData::object();
  if (!full.contains("AssetVer")) full["AssetVer"] = assetVersion();
  if (!full.contains("AppName")) full["AppName"] = std::string(kAppName);
  // The layout's keys always exist, so their not_ sections work when a page leaves them out.
  for (const char* key :
       {"User", "Nav", "CSRFToken", "Title", "DesignDefault", "Success", "Error"}) {
    if (!full.contains(key)) full[key] = nullptr;
  }

  const NameFlags& pageNames = set.pages.find(name)->second;
  // Declared after the data: the dictionaries point into its texts.
  ctemplate::TemplateDictionary dict("page");
  DictFiller(set, layout ? set.layoutNames : pageNames).Dict(&dict, full);
  std::string out;
  bool ok;
  if (layout) {
    auto* content = dict.AddIncludeDictionary("content");
    content->SetFilename(name);
    DictFiller(set, pageNames).Dict(content, full);
    ok = set.cache.ExpandWithData(std::string(kLayout), kStrip, &dict, nullptr, &out);
  } else {
    ok = set.cache.ExpandWithData(name, kStrip, &dict, nullptr, &out);
  }
  if (!ok) return Errf("Render error: cannot expand {}", name);
  return out;
}

Result<std::string> RenderToString(std::string_view page, PageData data, bool layout) {
  auto& p = published();
  std::shared_ptr<TemplateSet> set;
  {
    std::shared_lock lk(p.mu);
    if (p.err) return Errf("Template error: {}", p.err->message);
    set = p.set;
  }
  if (!set) return Err("Template error: templates not parsed");
  return RenderToString(*set, page, std::move(data), layout);
}

Result<std::string> ScriptJSON(const json& v) {
  try {
    return EscapeForScript(v.dump(-1, ' ', false, json::error_handler_t::strict));
  } catch (const json::exception& e) {
    return Errf("json: {}", e.what());
  }
}

std::string ScriptJSONLenient(const json& v) {
  return EscapeForScript(v.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string OrderedScriptJSONLenient(const nlohmann::ordered_json& v) {
  return EscapeForScript(v.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string designDefaultJS(std::string_view stored) {
  auto b = stored.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "null";
  auto e = stored.find_last_not_of(" \t\r\n");
  json v = json::parse(stored.substr(b, e - b + 1), nullptr, false);
  if (v.is_discarded() || !v.is_object()) return "null";
  return ScriptJSONLenient(v);
}

namespace tmpl {

bool isAppleProfile(std::string_view platform) {
  return platform == "ios" || platform == "macos";
}

std::string formatDate(const std::optional<clock::TimePoint>& t) {
  if (!t) return "—";
  return textfmt::FormatUTC(*t, "%d.%m.%Y");
}

std::string formatDateTime(clock::TimePoint t) {
  return textfmt::FormatUTC(t, "%d.%m.%Y %H:%M");
}

std::string formatDateTimeP(const std::optional<clock::TimePoint>& t) {
  if (!t) return "—";
  return formatDateTime(*t);
}

long long daysUntil(const std::optional<clock::TimePoint>& t) {
  if (!t) return 0;
  auto hours = std::chrono::duration_cast<std::chrono::hours>(*t - clock::Now()).count();
  return hours / 24;
}

Result<json> dict(const std::vector<json>& args) {
  if (args.size() % 2 != 0) return Errf("dict: odd argument count ({})", args.size());
  json out = json::object();
  for (size_t i = 0; i < args.size(); i += 2) {
    if (!args[i].is_string()) {
      return Errf("dict: key {} is {}, want string", i, args[i].type_name());
    }
    out[args[i].get<std::string>()] = args[i + 1];
  }
  return out;
}

std::string formatNumber(std::string_view text) {
  std::string t(text);
  if (t.empty() || t.size() > 40) return t;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return t;
  }
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return t;
  // Two decimals at most, trailing zeros dropped: 66.79, 10.6, 0.1, 12.
  std::string fixed = fmt::format("{:.2f}", v);
  if (fixed.find('.') != std::string::npos) {
    while (fixed.back() == '0') fixed.pop_back();
    if (fixed.back() == '.') fixed.pop_back();
  }
  if (fixed == "-0") fixed = "0";
  bool neg = fixed[0] == '-';
  std::string digits = fixed.substr(neg ? 1 : 0);
  size_t dot = digits.find('.');
  std::string whole = digits.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : digits.substr(dot + 1);
  std::string grouped;
  for (size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped.push_back('.');
    grouped.push_back(whole[i]);
  }
  return (neg ? "-" : "") + grouped + (frac.empty() ? "" : "," + frac);
}

std::string upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out.push_back(s[i]);
    } else {
      EncodeRune(UpperRune(r), out);
    }
    i += n;
  }
  return out;
}

std::string initial(std::string_view s) {
  if (s.empty()) return "?";
  char32_t r;
  size_t n = DecodeRune(s, 0, r);
  return upper(s.substr(0, n));
}

bool not_(const json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() == 0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  return false;
}

}  // namespace tmpl

}  // namespace dodive::api
