#include "logger/masker.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>

#include "base/quote.hpp"
#include "cwlogs/json_line.hpp"
#include "logger/mask_shapes.hpp"

namespace logger {
namespace {

using namespace mask_shapes;

constexpr std::string_view kMaskText = "****";

// What a rule's match needs before it is masked.
enum class Kind {
  kAwsId,      // the ID alone: no letter or digit either side; keeps 4
  kAwsSecret,  // no base64 character right after it
  kAuthorization,
  kBearer,
  kBasic,  // decodes to text with a colon
  kJwt,    // its first segment decodes to a JSON object
  kUrlPassword,
  kPrivateKey,  // the BEGIN marker: the body up to END is the secret
  kCard,        // groups, a boundary, Luhn
  kCustom,
};

struct RuleSpec {
  uint32_t detector;
  Kind kind;
  std::string_view pattern;
};

// Group 1 of each is the secret, where it has one.
constexpr std::array kBuiltIn = {
    RuleSpec{kMaskAws, Kind::kAwsId, "(?:AKIA|ASIA)[A-Z0-9]{16}"},
    RuleSpec{kMaskAws, Kind::kAwsSecret,
             "(?i:aws_?secret_?access_?key|aws_?secret_?key|secret_?access_?key)[\"']?\\s*[:=]\\s*"
             "[\"']?([A-Za-z0-9/+]{40})"},
    RuleSpec{
        kMaskBearer, Kind::kAuthorization,
        "(?i:authorization)[\"']?\\s*[:=]\\s*[\"']?(?i:bearer|basic)\\s+([A-Za-z0-9._~+/-]+=*)"},
    RuleSpec{kMaskBearer, Kind::kBearer, "\\bBearer\\s+([A-Za-z0-9._~+/-]{16,}=*)"},
    RuleSpec{kMaskBearer, Kind::kBasic, "\\bBasic\\s+([A-Za-z0-9+/]{8,}={0,2})"},
    // A JSON object's base64url begins "ey" ("{\"" or "{ ") or "ew" ("{"
    // and a line end or tab).
    RuleSpec{kMaskJwt, Kind::kJwt, "e[wy][A-Za-z0-9_-]{2,}\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]*"},
    RuleSpec{kMaskUrlPassword, Kind::kUrlPassword,
             "[A-Za-z][A-Za-z0-9+.-]*://[^\\s/?#@:\"'<>\\\\]+:([^\\s/?#@\"'<>\\\\]+)@"},
    RuleSpec{kMaskPrivateKey, Kind::kPrivateKey, "-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----"},
    RuleSpec{kMaskCard, Kind::kCard, "[2-6]\\d{3}(?:[ -]?\\d){9,15}"},
};

constexpr std::array<std::pair<std::string_view, uint32_t>, 6> kNames = {{
    {"aws", kMaskAws},
    {"bearer", kMaskBearer},
    {"jwt", kMaskJwt},
    {"url-password", kMaskUrlPassword},
    {"private-key", kMaskPrivateKey},
    {"card", kMaskCard},
}};

re2::StringPiece Piece(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace

struct MaskRules::Impl {
  struct Rule {
    Kind kind;
    std::unique_ptr<re2::RE2> re;
    bool group;  // group 1 is the secret
  };
  explicit Impl(uint32_t detectors) : set(Options(), re2::RE2::UNANCHORED), triggers(detectors) {}
  static re2::RE2::Options Options() {
    re2::RE2::Options o;
    o.set_log_errors(false);
    return o;
  }
  std::vector<Rule> rules;  // index: the set's
  re2::RE2::Set set;
  std::unique_ptr<re2::RE2> key_end;
  Triggers triggers;
  bool custom = false;  // no trigger bytes: every line goes to the set

  // The one pass over a line's bytes that every line pays: true when some
  // detector may match, and the set is to be asked.
  bool MayMatch(std::string_view line) const {
    if (custom) return true;
    for (size_t i = 0; i < line.size(); ++i) {
      const uint8_t d = triggers.at[static_cast<unsigned char>(line[i])];
      if (d != 0 && MayBegin(line, i, d)) [[unlikely]]
        return true;
    }
    return false;
  }
};

MaskRules::MaskRules(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MaskRules::~MaskRules() = default;

base::Error ParseMaskDetectors(std::string_view text, uint32_t* out) {
  uint32_t bits = 0;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view name = cwlogs::TrimLineBlanks(text.substr(0, comma));
    bool known = false;
    for (const auto& [n, bit] : kNames) {
      if (name == n) {
        bits |= bit;
        known = true;
      }
    }
    if (!known) {
      return base::Error::New(base::Quote(name) +
                              " is not one of aws, bearer, jwt, url-password, private-key, card");
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  *out = bits;
  return {};
}

base::Error MaskRules::Compile(uint32_t detectors, std::string_view custom,
                               std::shared_ptr<const MaskRules>* out) {
  auto impl = std::make_unique<Impl>(detectors);
  impl->custom = !custom.empty();
  auto add = [&](Kind kind, std::string_view pattern) -> base::Error {
    auto re = std::make_unique<re2::RE2>(Piece(pattern), Impl::Options());
    if (!re->ok()) return base::Error::New(re->error());
    std::string error;
    if (impl->set.Add(Piece(pattern), &error) < 0) return base::Error::New(error);
    const bool group = re->NumberOfCapturingGroups() > 0;
    impl->rules.push_back({kind, std::move(re), group});
    return {};
  };
  for (const RuleSpec& r : kBuiltIn) {
    if ((detectors & r.detector) == 0) continue;
    if (base::Error err = add(r.kind, r.pattern)) return err;
  }
  if (!custom.empty()) {
    if (base::Error err = add(Kind::kCustom, custom)) return err;
  }
  if (!impl->set.Compile()) return base::Error::New("the patterns are too large together");
  impl->key_end =
      std::make_unique<re2::RE2>("-----END [A-Z0-9 ]*PRIVATE KEY-----", Impl::Options());
  out->reset(new MaskRules(std::move(impl)));
  return {};
}

Masker::Masker(std::shared_ptr<const MaskRules> rules) : rules_(std::move(rules)) {}
Masker::~Masker() = default;

std::string_view Masker::Mask(std::string_view line, bool* masked) {
  *masked = false;
  const MaskRules::Impl& r = *rules_->impl_;
  if (in_key_) [[unlikely]] {
    if (HasKeyEnd(line)) {
      in_key_ = false;
    } else if (KeyBodyLine(line)) {
      if (cwlogs::TrimLineBlanks(line).empty()) return line;
      *masked = true;
      return kMaskText;
    } else {
      in_key_ = false;
    }
  }
  // Most lines end at the trigger scan; the set then says which detectors
  // match (the yes-or-no scan allocates nothing, the list does).
  if (!r.MayMatch(line) || !r.set.Match(Piece(line), nullptr)) return line;
  hits_.clear();
  if (!r.set.Match(Piece(line), &hits_)) return line;
  // Only a candidate line is looked at as JSON: an EMF line is left alone,
  // and a JSON line is masked inside its string values.
  bool json = false;
  const std::string_view trimmed = cwlogs::TrimLineBlanks(line);
  if (!trimmed.empty() && trimmed.front() == '{') {
    const cwlogs::JsonLine j = cwlogs::ScanJsonLine(line);
    if (j.metrics) return line;
    json = j.object;
  }
  Find(line, json);
  if (spans_.empty()) return line;
  *masked = true;
  return Apply(line);
}

void Masker::Find(std::string_view line, bool json) {
  const MaskRules::Impl& r = *rules_->impl_;
  spans_.clear();
  std::string decoded;
  bool opens_key = false;
  for (int index : hits_) {
    const MaskRules::Impl::Rule& rule = r.rules[static_cast<size_t>(index)];
    size_t pos = 0;
    re2::StringPiece m[2];
    while (pos <= line.size() &&
           rule.re->Match(Piece(line), pos, line.size(), re2::RE2::UNANCHORED, m, 2)) {
      const size_t mb = static_cast<size_t>(m[0].data() - line.data());
      const size_t me = mb + m[0].size();
      size_t b = mb, e = me;
      if (rule.group && m[1].data() != nullptr) {
        b = static_cast<size_t>(m[1].data() - line.data());
        e = b + m[1].size();
      }
      bool ok = true;
      size_t next = me > mb ? me : mb + 1;
      switch (rule.kind) {
        case Kind::kAwsId:
          ok = (mb == 0 || !IsAlnum(line[mb - 1])) && (me == line.size() || !IsAlnum(line[me]));
          b += 4;
          break;
        case Kind::kAwsSecret:
          ok = e == line.size() || !IsBase64(line[e]);
          break;
        case Kind::kBasic:
          // Padding ends a token, whatever follows it: masking what comes
          // next must not make the token whole for a second pass.
          ok = (e == line.size() || !IsBase64(line[e]) || line[e - 1] == '=') &&
               DecodeBase64(line.substr(b, e - b), &decoded) &&
               decoded.find(':') != std::string::npos;
          break;
        case Kind::kJwt: {
          const char p = mb > 0 ? line[mb - 1] : ' ';
          const size_t dot = line.find('.', mb);
          ok = !(IsAlnum(p) || p == '_' || p == '-' || p == '.') &&
               DecodeBase64(line.substr(mb, dot - mb), &decoded) &&
               cwlogs::ScanJsonLine(decoded).object;
          break;
        }
        case Kind::kPrivateKey: {
          re2::StringPiece end;
          b = me;
          if (r.key_end->Match(Piece(line), me, line.size(), re2::RE2::UNANCHORED, &end, 1)) {
            e = static_cast<size_t>(end.data() - line.data());
            // Its closing dashes may open the next block's BEGIN marker.
            next = e + end.size() - 5;
          } else {
            e = line.size();
            next = e + 1;
            opens_key = !json;
          }
          break;
        }
        case Kind::kCard: {
          const size_t end = CardAt(line, mb);
          ok = end != 0;
          if (ok) {
            e = end;
            next = end;
          }
          break;
        }
        default:
          break;
      }
      if (!ok) {
        next = mb + 1;
      } else if (e > b && line.substr(b, e - b) != kMaskText) {
        spans_.push_back({b, e});
      }
      pos = next;
    }
  }
  if (opens_key) in_key_ = true;
  if (spans_.empty()) return;

  if (json) {
    // Each span is cut to the string values it meets, and widened to whole
    // characters and escapes there.
    strings_.clear();
    StringValues(line, &strings_);
    pieces_.clear();
    for (const Span& s : spans_) {
      for (const auto& [vb, ve] : strings_) {
        const size_t b = std::max(s.begin, vb), e = std::min(s.end, ve);
        if (b >= e) continue;
        size_t i = vb, nb = vb, ne = ve;
        while (i < ve) {
          const size_t t = std::min(JsonTokenSize(line, i), ve - i);
          if (i <= b && b < i + t) nb = i;
          if (i < e && e <= i + t) {
            ne = i + t;
            break;
          }
          i += t;
        }
        pieces_.push_back({nb, ne});
      }
    }
    spans_.swap(pieces_);
  } else {
    // Whole UTF-8 sequences: a span's ends move off continuation bytes.
    auto continuation = [&](size_t i) {
      return i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80;
    };
    // A begin goes back only to the lead byte of its sequence; a stray
    // continuation byte (invalid text) is no character to widen to.
    for (Span& s : spans_) {
      size_t b = s.begin;
      for (int k = 0; k < 3 && b > 0 && continuation(b); ++k) --b;
      if (b == s.begin || static_cast<unsigned char>(line[b]) >= 0xC0) s.begin = b;
      for (int k = 0; k < 3 && continuation(s.end); ++k) ++s.end;
    }
  }
  std::sort(spans_.begin(), spans_.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  size_t kept = 0;
  for (const Span& s : spans_) {
    if (kept > 0 && s.begin <= spans_[kept - 1].end) {
      spans_[kept - 1].end = std::max(spans_[kept - 1].end, s.end);
    } else {
      spans_[kept++] = s;
    }
  }
  spans_.resize(kept);
}

std::string_view Masker::Apply(std::string_view line) {
  out_.clear();
  size_t at = 0;
  for (const Span& s : spans_) {
    out_.append(line.substr(at, s.begin - at));
    out_.append(kMaskText);
    at = s.end;
  }
  out_.append(line.substr(at));
  return out_;
}

}  // namespace logger
