#include "internal/base/redact.h"

#include <algorithm>

namespace pylar::base {

Redactor::Redactor(std::span<const std::string_view> secrets) { Init(secrets); }

Redactor::Redactor(std::span<const std::string> secrets) {
  const std::vector<std::string_view> views(secrets.begin(), secrets.end());
  Init(views);
}

void Redactor::Init(std::span<const std::string_view> secrets) {
  // A secret that holds the mark counts as its pieces around it.
  std::vector<std::string_view> pieces;
  for (std::string_view s : secrets) {
    for (std::size_t pos = 0; pos <= s.size();) {
      const auto hit = std::min(s.find(kRedacted, pos), s.size());
      if (hit > pos) pieces.push_back(s.substr(pos, hit - pos));
      pos = hit + kRedacted.size();
    }
  }
  if (pieces.empty()) return;
  // In the order of their reversals, so that the pieces that share a path
  // of the trie come one after the other: each piece goes on from where it
  // parts from the one before and makes new nodes from there, with no
  // lookup.
  std::sort(pieces.begin(), pieces.end(), [](std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.rbegin(), a.rend(), b.rbegin(), b.rend(),
                                        [](char x, char y) {
                                          return static_cast<unsigned char>(x) <
                                                 static_cast<unsigned char>(y);
                                        });
  });
  std::vector<std::int32_t> path{0};  // the nodes of the piece before, by depth
  std::string_view before;
  for (std::string_view piece : pieces) {
    std::size_t shared = 0;
    while (shared < before.size() && shared < piece.size() &&
           before[before.size() - 1 - shared] == piece[piece.size() - 1 - shared]) {
      ++shared;
    }
    path.resize(shared + 1);
    for (std::size_t d = shared; d < piece.size(); ++d) {
      path.push_back(static_cast<std::int32_t>(nodes_.size()));
      nodes_.push_back({path[d], 0, 0, static_cast<unsigned char>(piece[piece.size() - 1 - d])});
    }
    nodes_[path.back()].longest = static_cast<std::uint32_t>(piece.size());
    before = piece;
  }
  Link();
}

void Redactor::Link() {
  // The children of each node, in the order they were made: by byte.
  first_.assign(nodes_.size() + 1, 0);
  for (std::size_t v = 1; v < nodes_.size(); ++v) ++first_[nodes_[v].parent + 1];
  for (std::size_t v = 1; v < first_.size(); ++v) first_[v] += first_[v - 1];
  edges_.resize(nodes_.size() - 1);
  std::vector<std::uint32_t> next(first_.begin(), first_.end() - 1);
  root_.assign(256, -1);
  for (std::size_t v = 1; v < nodes_.size(); ++v) {
    const Node& n = nodes_[v];
    edges_[next[n.parent]++] = {n.byte, static_cast<std::int32_t>(v)};
    if (n.parent == 0) root_[n.byte] = static_cast<std::int32_t>(v);
  }
  // Failure links breadth first: each needs those of shallower nodes.
  std::vector<std::int32_t> queue{0};
  queue.reserve(nodes_.size());
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::int32_t v = queue[head];
    for (std::uint32_t e = first_[v]; e < first_[v + 1]; ++e) queue.push_back(edges_[e].child);
    if (v == 0) continue;
    Node& n = nodes_[v];
    n.fail = n.parent == 0 ? 0 : Step(nodes_[n.parent].fail, n.byte);
    n.longest = std::max(n.longest, nodes_[n.fail].longest);
  }
}

std::int32_t Redactor::Child(std::int32_t node, unsigned char c) const {
  if (node == 0) return root_[c];
  for (std::uint32_t e = first_[node], end = first_[node + 1]; e < end; ++e) {
    if (edges_[e].byte == c) return edges_[e].child;
    if (edges_[e].byte > c) break;
  }
  return -1;
}

std::int32_t Redactor::Step(std::int32_t node, unsigned char c) const {
  for (;;) {
    if (const std::int32_t child = Child(node, c); child >= 0) return child;
    if (node == 0) return 0;
    node = nodes_[node].fail;
  }
}

void Redactor::Redact(std::string_view segment, std::string& out,
                      std::vector<std::uint32_t>& longest) const {
  longest.resize(segment.size());
  std::int32_t state = 0;
  for (std::size_t i = segment.size(); i-- > 0;) {
    state = Step(state, static_cast<unsigned char>(segment[i]));
    longest[i] = nodes_[state].longest;
  }
  for (std::size_t i = 0; i < segment.size();) {
    if (longest[i] == 0) {
      std::size_t j = i + 1;
      while (j < segment.size() && longest[j] == 0) ++j;
      out.append(segment.substr(i, j - i));
      i = j;
      continue;
    }
    // Every occurrence that starts inside the stretch extends it.
    std::size_t end = i + longest[i];
    for (std::size_t j = i + 1; j < end; ++j) end = std::max<std::size_t>(end, j + longest[j]);
    out.append(kRedacted);
    i = end;
  }
}

std::string Redactor::operator()(std::string_view text) const {
  if (edges_.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::vector<std::uint32_t> longest;
  for (std::size_t pos = 0;;) {
    const auto hit = text.find(kRedacted, pos);
    Redact(text.substr(pos, hit == std::string_view::npos ? hit : hit - pos), out, longest);
    if (hit == std::string_view::npos) break;
    out.append(kRedacted);
    pos = hit + kRedacted.size();
  }
  return out;
}

std::string Redact(std::string_view text, std::initializer_list<std::string_view> secrets) {
  return Redactor(secrets)(text);
}

}  // namespace pylar::base
