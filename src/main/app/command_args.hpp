#pragma once
// Taking a command's parameters from a call, and answering with the body's result.
//
// A row of the command table (commands.cpp) names its parameters as types, in the order they
// are taken, and the function that does the work:
//
//   {"get_owned_robot_by_nickname", Runs::Async,
//    run<&owned_robot_service::get_owned_robot_by_nickname, Database, Required<std::string, "nickname">>},
//
// run<Body, P...> takes each parameter in order; the first one that fails rejects the call with
// its text and Body does not run. Otherwise Body is called with the taken values, in the same
// order, each by value:
//
//   App                          -> AppHandle&          (never fails, never read from the call)
//   State<S, "key">              -> S& or std::shared_ptr<S> ("state not managed for field `key`
//                                   ...")
//   Database                     -> db::Connection& or db::SharedConnection ("Database not
//                                   initialized"); taken after every other parameter, so that a
//                                   malformed call is refused for its arguments first
//   OptionalDatabase             -> std::optional<db::SharedConnection> (none when the database
//                                   did not open; never fails)
//   Required<T, "key">           -> T
//   Optional<T, "key">           -> std::optional<T>    (a missing key or null is absent)
//   Defaulted<T, "key", v>       -> T                   (a missing key or null gives v)
//   OptionalCount<"key">         -> std::optional<std::uint64_t> (decoded as a json::Usize)
//
// Body returns a T, an Expected<T> or a Status; the answer is T's JSON form (null for Status).

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/handle/app_handle.hpp"
#include "core/json/json.hpp"
#include "core/result.hpp"
#include "core/types/literal.hpp"
#include "database/database.hpp"

namespace quorin::command {

// A key of the call's arguments object that a command reads, and whether the call must give it.
struct ArgumentKey {
  std::string_view key;
  bool required = false;
};

// The call whose parameters are being taken. args is absent when the call carried a raw byte
// payload instead of an arguments object.
struct CallContext {
  AppHandle& app;
  std::string_view command;
  const std::optional<json::Value>& args;
};

// Decodes one argument value by the record and value rules of the JSON layer.
template <class T>
[[nodiscard]] Expected<T> decode_arg(const json::Value& value) {
  return json::from_value<T>(value);
}

[[nodiscard]] inline Error invalid_args(std::string_view key, std::string_view command,
                                        std::string_view message) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(message);
  return err(std::move(text));
}

// The member under key, nullptr when missing, or the bytes-payload rejection.
[[nodiscard]] inline Expected<const json::Value*> find_arg(const CallContext& call, std::string_view key) {
  if (!call.args) {
    std::string message = "command ";
    message.append(call.command)
        .append(" expected a value for key ")
        .append(key)
        .append(" but the IPC call used a bytes payload");
    return invalid_args(key, call.command, message);
  }
  return call.args->find(key);
}

struct App {
  using type = std::reference_wrapper<AppHandle>;
  static Expected<type> take(const CallContext& call) { return type(call.app); }
};

template <class S, Literal K>
struct State {
  // The registered state, handed to a body as the state itself or as its shared handle.
  struct type {
    std::shared_ptr<S> shared;
    operator S&() const { return *shared; }                        // NOLINT(google-explicit-constructor)
    operator const std::shared_ptr<S>&() const { return shared; }  // NOLINT(google-explicit-constructor)
  };
  static Expected<type> take(const CallContext& call) {
    if (auto state = call.app.states().try_get<S>()) return type{std::move(state)};
    std::string text = "state not managed for field `";
    text.append(K.view())
        .append("` on command `")
        .append(call.command)
        .append("`. You must call `.manage()` before using this command");
    return err(std::move(text));
  }
};

// Looked up on every call, so that a call made before the start-up task registered the
// database manager succeeds once it has.
struct Database {
  // The open connection, handed to a body as the connection or as its shared handle.
  struct type {
    db::SharedConnection shared;
    operator db::Connection&() const { return *shared; }             // NOLINT(google-explicit-constructor)
    operator const db::SharedConnection&() const { return shared; }  // NOLINT(google-explicit-constructor)
  };
  static constexpr bool kTakenLast = true;
  static Expected<type> take(const CallContext& call) {
    auto connection = db::required_connection(call.app.states().try_get<db::DatabaseManager>());
    if (!connection) return std::move(connection).take_error();
    return type{std::move(connection).value()};
  }
};

struct OptionalDatabase {
  using type = std::optional<db::SharedConnection>;
  static Expected<type> take(const CallContext& call) {
    return db::open_connection(call.app.states().try_get<db::DatabaseManager>());
  }
};

template <class T, Literal K>
struct Required {
  using type = T;
  static constexpr ArgumentKey kArgument{K.view(), true};
  static Expected<type> take(const CallContext& call) {
    auto found = find_arg(call, K.view());
    if (!found) return std::move(found).take_error();
    if (*found == nullptr) {
      std::string message = "command ";
      message.append(call.command).append(" missing required key ").append(K.view());
      return invalid_args(K.view(), call.command, message);
    }
    auto decoded = decode_arg<T>(**found);
    if (!decoded) return invalid_args(K.view(), call.command, decoded.error());
    return std::move(decoded).value();
  }
};

template <class T, Literal K>
struct Optional {
  using type = std::optional<T>;
  static constexpr ArgumentKey kArgument{K.view(), false};
  static Expected<type> take(const CallContext& call) {
    auto found = find_arg(call, K.view());
    if (!found) return std::move(found).take_error();
    if (*found == nullptr || (*found)->is_null()) return type{};
    auto decoded = decode_arg<T>(**found);
    if (!decoded) return invalid_args(K.view(), call.command, decoded.error());
    return type(std::move(decoded).value());
  }
};

template <class T, Literal K, auto Default>
struct Defaulted {
  using type = T;
  static constexpr ArgumentKey kArgument{K.view(), false};
  static Expected<type> take(const CallContext& call) {
    auto taken = Optional<T, K>::take(call);
    if (!taken) return std::move(taken).take_error();
    return taken->has_value() ? std::move(**taken) : T(Default);
  }
};

// A count the call may leave out, decoded by the rules of a usize and handed on as its number.
template <Literal K>
struct OptionalCount {
  using type = std::optional<std::uint64_t>;
  static constexpr ArgumentKey kArgument{K.view(), false};
  static Expected<type> take(const CallContext& call) {
    auto taken = Optional<json::Usize, K>::take(call);
    if (!taken) return std::move(taken).take_error();
    if (!taken->has_value()) return type{};
    return type((*taken)->value);
  }
};

// The JSON form of a body's result.
template <class T>
[[nodiscard]] json::Value to_reply(const T& value);

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_expected : std::false_type {};
template <class T>
struct is_expected<Expected<T>> : std::true_type {};

template <class P>
concept TakenLast = P::kTakenLast;

template <class P>
concept ReadsArgument = requires {
  P::kArgument;
};

// The keys of the arguments object that the parameters P... read, in their order.
template <class... P>
constexpr auto argument_keys() {
  constexpr std::size_t count = (std::size_t{0} + ... + (ReadsArgument<P> ? 1 : 0));
  std::array<ArgumentKey, count> keys{};
  [[maybe_unused]] std::size_t next = 0;
  (
      [&] {
        if constexpr (ReadsArgument<P>) keys[next++] = P::kArgument;
      }(),
      ...);
  return keys;
}

template <class... P>
inline constexpr auto kArgumentKeys = argument_keys<P...>();

}  // namespace detail

template <class T>
json::Value to_reply(const T& value) {
  if constexpr (std::is_same_v<T, json::Value> || std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
                std::is_arithmetic_v<T>) {
    return json::Value(value);
  } else if constexpr (std::is_same_v<T, json::Usize>) {
    return json::Value(value.value);
  } else if constexpr (detail::is_optional<T>::value) {
    return value ? to_reply(*value) : json::Value(nullptr);
  } else if constexpr (detail::is_vector<T>::value) {
    json::Array out;
    out.reserve(value.size());
    for (const auto& element : value) out.push_back(to_reply(element));
    return json::Value(std::move(out));
  } else {
    return json::to_value(value);
  }
}

// Turns whatever a body returns into the call's answer.
template <class R>
[[nodiscard]] Expected<json::Value> to_answer(R&& result) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, Status>) {
    if (!result) return std::move(result).take_error();
    return json::Value(nullptr);
  } else if constexpr (detail::is_expected<T>::value) {
    if (!result) return std::move(result).take_error();
    return to_reply(result.value());
  } else {
    return to_reply(result);
  }
}

// The parameters in order, each present once taken; the first failure stops the taking. A
// parameter that is taken last comes after all the others, whatever its place.
template <class... P>
[[nodiscard]] Expected<std::tuple<typename P::type...>> take_all(const CallContext& call) {
  std::tuple<std::optional<typename P::type>...> taken;
  std::optional<Error> failure;
  auto take_one = [&]<bool Last, std::size_t I>(std::bool_constant<Last>,
                                                std::integral_constant<std::size_t, I>) {
    using Param = std::tuple_element_t<I, std::tuple<P...>>;
    if constexpr (detail::TakenLast<Param> != Last) {
      return true;
    } else {
      auto value = Param::take(call);
      if (!value) {
        failure = std::move(value).take_error();
        return false;
      }
      std::get<I>(taken).emplace(std::move(value).value());
      return true;
    }
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((take_one(std::false_type{}, std::integral_constant<std::size_t, I>{}) && ...) &&
           (take_one(std::true_type{}, std::integral_constant<std::size_t, I>{}) && ...));
  }
  (std::index_sequence_for<P...>{});
  if (failure) return std::move(*failure);
  return std::apply([](auto&... v) { return std::tuple<typename P::type...>(std::move(*v)...); }, taken);
}

// Takes P... and calls Body with them.
template <auto Body, class... P>
[[nodiscard]] Expected<json::Value> take_and_run(const CallContext& call) {
  auto taken = take_all<P...>(call);
  if (!taken) return std::move(taken).take_error();
  return to_answer(std::apply([](auto&... v) { return Body(std::move(v)...); }, taken.value()));
}

// What a row of the command table runs, and the keys of the arguments object it reads.
struct Runner {
  Expected<json::Value> (*call)(const CallContext& call) = nullptr;
  std::span<const ArgumentKey> arguments;
};

// The runner of a table row: takes P... and calls Body with them.
template <auto Body, class... P>
inline constexpr Runner run{&take_and_run<Body, P...>, detail::kArgumentKeys<P...>};

}  // namespace quorin::command
