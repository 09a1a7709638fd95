// Removal of secrets from outside text (a peer's answer, a library's error
// text) before it enters an error, a log line or a report.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pylar::base {

// What stands in a secret's place.
inline constexpr std::string_view kRedacted = "[redacted]";

// One pass over a text that replaces every stretch covered by occurrences
// of the secrets with kRedacted: occurrences that overlap become one mark,
// so no piece of any of them stays. A kRedacted already in the text is
// kept as it is and never matched into, and no match crosses it, so that
// redacting the output again changes nothing, however short the secrets
// (a secret may be a piece of the mark itself). A secret that holds the
// mark counts as its pieces around it.
//
// The cost is about linear in the text and in the secrets' total length: the
// secrets are built once into an automaton that finds, at each position,
// the longest secret starting there. Immutable once built; safe for
// concurrent use.
class Redactor {
 public:
  Redactor() = default;
  explicit Redactor(std::span<const std::string_view> secrets);
  explicit Redactor(std::span<const std::string> secrets);
  Redactor(std::initializer_list<std::string_view> secrets)
      : Redactor(std::span<const std::string_view>(secrets.begin(), secrets.size())) {}

  std::string operator()(std::string_view text) const;

 private:
  void Init(std::span<const std::string_view> secrets);
  void Link();
  // The child of `node` under byte `c`, or -1.
  std::int32_t Child(std::int32_t node, unsigned char c) const;
  std::int32_t Step(std::int32_t node, unsigned char c) const;
  void Redact(std::string_view segment, std::string& out, std::vector<std::uint32_t>& longest) const;

  struct Node {
    std::int32_t parent = 0;
    std::int32_t fail = 0;
    std::uint32_t longest = 0;  // of the secrets that end this node's string
    unsigned char byte = 0;
  };
  struct Edge {
    unsigned char byte;
    std::int32_t child;
  };
  // The trie of the reversed secrets: scanning a text backwards, the state
  // at a position tells the longest secret that starts there. Nodes are
  // numbered in the order of a walk through it, so that a parent comes
  // before its children and the children of a node, by byte, are
  // edges_[first_[node]] to edges_[first_[node + 1]].
  std::vector<Node> nodes_{Node{}};
  std::vector<std::uint32_t> first_;
  std::vector<Edge> edges_;
  std::vector<std::int32_t> root_;  // the root's children by byte: most steps end there
};

// `text` through a Redactor of `secrets`; empty secrets are ignored.
std::string Redact(std::string_view text, std::initializer_list<std::string_view> secrets);

}  // namespace pylar::base
