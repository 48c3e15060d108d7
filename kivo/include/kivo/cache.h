// The in-memory cache of one client object.
//
// A `Cache` is a shared handle to one store: a map from an entry kind to one
// value, guarded by one asynchronous read-write lock. An entry kind is a type
// with a nested `Value` type, e.g.
//
//   struct AddressesEntry { using Value = std::vector<Address>; };
//
// Each read checks that the stored value has the kind's value type; a value of
// another type is a miss, never an error. Values leave the cache as copies
// (types without a copy constructor are copied with their `clone()`), so no
// caller ever holds a reference into the store. Nothing is written to disk.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <memory>
#include <optional>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "base/result.h"
#include "base/sync.h"

namespace kivo {

namespace detail {

template <class V>
V copy_value(const V& v) {
  if constexpr (std::copy_constructible<V>) {
    return v;
  } else {
    return v.clone();
  }
}

struct CacheBox {
  virtual ~CacheBox() = default;
  virtual std::type_index type() const = 0;
};

template <class V>
struct CacheBoxOf final : CacheBox {
  explicit CacheBoxOf(V v) : value(std::move(v)) {}
  std::type_index type() const override { return typeid(V); }
  V value;
};

}  // namespace detail

class Cache {
 public:
  Cache() : store_(std::make_shared<Store>()) {}

  // A copy of the kind's value; nothing when absent or of another type.
  template <class K>
  boost::asio::awaitable<std::optional<typename K::Value>> get() {
    auto guard = co_await store_->lock.read();
    if (auto* v = find<K>()) co_return detail::copy_value(*v);
    co_return std::nullopt;
  }

  // Stores the value, replacing whatever the kind held.
  template <class K>
  boost::asio::awaitable<void> insert(typename K::Value value) {
    auto guard = co_await store_->lock.write();
    put<K>(std::move(value));
  }

  // Returns the stored value, or runs `fetch` with the write lock held and
  // stores its result: concurrent callers load once. `fetch` must not use
  // this cache. A failed fetch stores nothing.
  template <class K, class Fetch>
  boost::asio::awaitable<base::Result<typename K::Value>> get_or_fetch_locked(Fetch fetch) {
    auto guard = co_await store_->lock.write();
    if (auto* v = find<K>()) co_return detail::copy_value(*v);
    base::Result<typename K::Value> fetched = co_await fetch();
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    put<K>(detail::copy_value(*fetched));
    co_return fetched;
  }

  // Stores the value type's default when the kind has no entry.
  template <class K>
  boost::asio::awaitable<void> ensure_default() {
    auto guard = co_await store_->lock.write();
    if (!store_->map.contains(typeid(K))) put<K>(typename K::Value{});
  }

  // Runs `f` on the stored value in place when it has the kind's type.
  template <class K, class F>
  boost::asio::awaitable<void> update(F f) {
    auto guard = co_await store_->lock.write();
    if (auto* v = find<K>()) f(*v);
  }

  // Creates the default when absent, then returns `f` run on the value in
  // place; nothing when the stored value has another type.
  template <class K, class F>
  boost::asio::awaitable<std::optional<std::invoke_result_t<F, typename K::Value&>>> with_entry(F f) {
    auto guard = co_await store_->lock.write();
    if (!store_->map.contains(typeid(K))) put<K>(typename K::Value{});
    if (auto* v = find<K>()) co_return f(*v);
    co_return std::nullopt;
  }

  // Removes the kind's value, if any.
  template <class K>
  boost::asio::awaitable<void> invalidate() {
    auto guard = co_await store_->lock.write();
    store_->map.erase(typeid(K));
  }

  // For tests: stores a value of any type under the kind.
  template <class K, class Other>
  boost::asio::awaitable<void> insert_raw(Other value) {
    auto guard = co_await store_->lock.write();
    store_->map[typeid(K)] = std::make_unique<detail::CacheBoxOf<Other>>(std::move(value));
  }

 private:
  struct Store {
    base::AsyncRwLock lock;
    std::unordered_map<std::type_index, std::unique_ptr<detail::CacheBox>> map;
  };

  template <class K>
  typename K::Value* find() {
    auto it = store_->map.find(typeid(K));
    if (it == store_->map.end() || it->second->type() != typeid(typename K::Value)) return nullptr;
    return &static_cast<detail::CacheBoxOf<typename K::Value>*>(it->second.get())->value;
  }

  template <class K>
  void put(typename K::Value value) {
    store_->map[typeid(K)] = std::make_unique<detail::CacheBoxOf<typename K::Value>>(std::move(value));
  }

  std::shared_ptr<Store> store_;
};

}  // namespace kivo
