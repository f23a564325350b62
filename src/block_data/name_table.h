// A hash table keyed by node names that it owns, looked up by std::string_view, so
// that looking up a name read from a block builds no std::string and allocates
// nothing.
#ifndef MAPPRUNE_NAME_TABLE_H_
#define MAPPRUNE_NAME_TABLE_H_

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

template <class value_type>
class name_table {
 public:
  name_table() = default;
  // Copying is deleted: a copy's keys would still be views into the original.
  name_table(const name_table&) = delete;
  name_table& operator=(const name_table&) = delete;
  name_table(name_table&&) = default;
  name_table& operator=(name_table&&) = default;

  // The value kept for `name`, or nullptr. Safe from many threads at once.
  const value_type* find(std::string_view name) const {
    const auto it = map_.find(name);
    return it == map_.end() ? nullptr : &it->second;
  }
  value_type* find(std::string_view name) {
    const auto it = map_.find(name);
    return it == map_.end() ? nullptr : &it->second;
  }

  // The value of `name`, value-initialised and its name copied in when it was not
  // there; second tells whether it was inserted.
  std::pair<value_type*, bool> insert(std::string_view name) {
    if (value_type* v = find(name)) return {v, false};
    keys_.emplace_back(name);
    return {&map_.emplace(keys_.back(), value_type{}).first->second, true};
  }

  std::size_t size() const { return map_.size(); }

  // Calls f(name, value) for every entry, in no particular order.
  template <class visitor>
  void for_each(visitor&& f) const {
    for (const auto& [name, v] : map_) f(name, v);
  }

 private:
  // A deque never moves its elements when it grows, nor when it is moved itself,
  // so the views in map_ stay valid for the table's life.
  std::deque<std::string> keys_;
  std::unordered_map<std::string_view, value_type> map_;
};

#endif  // MAPPRUNE_NAME_TABLE_H_
