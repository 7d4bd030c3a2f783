// Binding a command function to its row: the arguments are extracted by the
// C++ types of the function's parameters, under the row's keys, in order.
//
//   parameter type                     argument kind
//   shell::App &                       (the application; takes no row entry)
//   std::string                        text
//   bool / int32_t / int64_t / uint64_t [bool] / [integer] / [number]
//   const util::Json &                 [JSON], read in place
//   const util::Json *                 [JSON] (opt), read in place
//   const std::string &                text, read in place
//   const std::string *                text (opt), read in place
//   std::vector<std::string>           [list of texts]
//   std::map<std::string, std::string> [object of texts]
//   a type with from_json (ArgRecord)  [object]
//   std::optional<any of the above but [JSON]>
//                                      the same kind, (opt)
//   CallingWindow                      the calling window
//   util::CancelToken                  the call's token (its caller leaving,
//                                      a cancel aimed at it, shutdown)
//   shell::Caller                      the caller (whose share it takes)
//   std::shared_ptr<S>                 managed state S
//
// Other parameters may be taken by value or by const reference. A [JSON]
// argument and a text taken by const reference or pointer refer to the value
// inside the invoke's arguments, and an optional one that is absent or null
// is nullptr: nothing is copied, since the arguments may be large and they
// are freed where their sender says. A function that keeps a [JSON] value
// copies what it keeps; [JSON] by value or as std::optional does not bind.
// The result may be util::Result<util::Json>, util::Status, util::Result<T>,
// void, or a bare value with a JSON form.
#pragma once

#include <array>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "dispatcher.hpp"

namespace quorrin::binding {

template <class F> struct FnTraits;
template <class R, class... A> struct FnTraits<R (*)(A...)> {
  using Return = R;
  using Params = std::tuple<A...>;
};
template <class R, class... A>
struct FnTraits<R (*)(A...) noexcept> : FnTraits<R (*)(A...)> {};

template <class P> using Bare = std::remove_cvref_t<P>;
template <class P>
inline constexpr bool kIsApp = std::is_same_v<Bare<P>, shell::App>;
// A parameter that refers to its value where it stands in the arguments:
// a const reference (required) or a pointer (optional) to V.
template <class P> struct InPlace : std::false_type {
  static constexpr bool kOptional = false;
};
template <class V, bool IsOptional> struct InPlaceForm : std::true_type {
  using Value = V;
  static constexpr bool kOptional = IsOptional;
};
template <>
struct InPlace<const util::Json &> : InPlaceForm<util::Json, false> {};
template <>
struct InPlace<const util::Json *> : InPlaceForm<util::Json, true> {};
template <>
struct InPlace<const std::string &> : InPlaceForm<std::string, false> {};
template <>
struct InPlace<const std::string *> : InPlaceForm<std::string, true> {};
template <class P> inline constexpr bool kInPlace = InPlace<P>::value;

template <class T> struct SharedPtr : std::false_type {};
template <class T> struct SharedPtr<std::shared_ptr<T>> : std::true_type {
  using Element = T;
};
template <class T> struct Optional : std::false_type {};
template <class T> struct Optional<std::optional<T>> : std::true_type {
  using Value = T;
};
template <class T> struct IsResult : std::false_type {};
template <class T> struct IsResult<util::Result<T>> : std::true_type {};

// The argument kind a parameter type takes.
template <class P> constexpr ArgSpec param_spec() {
  using T = Bare<P>;
  static_assert(kInPlace<P> || (!std::is_same_v<T, util::Json> &&
                                !std::is_same_v<T, std::optional<util::Json>>),
                "a [JSON] argument is read in place: take it as "
                "const util::Json & or, when optional, const util::Json *");
  if constexpr (kInPlace<P>) {
    return {"", JsonReader<typename InPlace<P>::Value>::kind,
            InPlace<P>::kOptional};
  } else if constexpr (std::is_same_v<T, CallingWindow>) {
    return {"", ArgKind::Window};
  } else if constexpr (std::is_same_v<T, util::CancelToken>) {
    return {"", ArgKind::CallToken};
  } else if constexpr (std::is_same_v<T, shell::Caller>) {
    return {"", ArgKind::Caller};
  } else if constexpr (SharedPtr<T>::value) {
    return {"", ArgKind::State};
  } else if constexpr (Optional<T>::value) {
    return {"", JsonReader<typename Optional<T>::Value>::kind, true};
  } else {
    return {"", JsonReader<T>::kind, false};
  }
}

// The value of a required argument, or the rejection of its absence.
inline util::Result<const util::Json *>
required_arg(const shell::Invoke &invoke, const ArgSpec &spec) {
  const util::Json *value = find_arg(*invoke.args, spec.key);
  if (!value) {
    return util::err(invalid_args_text(
        spec.key, invoke.command, missing_key_text(invoke.command, spec.key)));
  }
  return value;
}

// The argument of an in-place parameter P where it stands in the invoke's
// arguments, checked as JsonReader would read it; nullptr for an optional
// one that is absent or null.
template <class P>
util::Result<const typename InPlace<P>::Value *>
extract_in_place(const shell::Invoke &invoke, const ArgSpec &spec) {
  using Value = typename InPlace<P>::Value;
  const util::Json *value = nullptr;
  if constexpr (InPlace<P>::kOptional) {
    value = find_arg(*invoke.args, spec.key);
    if (!value || value->is_null()) {
      return static_cast<const Value *>(nullptr);
    }
  } else {
    auto required = required_arg(invoke, spec);
    if (!required) {
      return std::move(required).take_error();
    }
    value = *required;
  }
  auto read = JsonReader<Value>::in_place(*value);
  if (!read) {
    return util::err(invalid_args_text(spec.key, invoke.command, read.error()));
  }
  return read;
}

// Extracts one parameter of type T, other than managed state, from the
// invoke under the key of its ArgSpec.
template <class T>
util::Result<T> extract_arg(const shell::Invoke &invoke, const ArgSpec &spec) {
  if constexpr (std::is_same_v<T, CallingWindow>) {
    return CallingWindow{invoke.window_label};
  } else if constexpr (std::is_same_v<T, util::CancelToken>) {
    // The dispatcher gives calls on the waiting lane a token of their own.
    return invoke.cancel.cancellable() ? invoke.cancel : invoke.caller.leaving;
  } else if constexpr (std::is_same_v<T, shell::Caller>) {
    return invoke.caller;
  } else if constexpr (Optional<T>::value) {
    const util::Json *value = find_arg(*invoke.args, spec.key);
    if (!value || value->is_null()) {
      return T();
    }
    auto read = JsonReader<typename Optional<T>::Value>::read(*value);
    if (!read) {
      return util::err(
          invalid_args_text(spec.key, invoke.command, read.error()));
    }
    return T(std::move(*read));
  } else {
    auto value = required_arg(invoke, spec);
    if (!value) {
      return std::move(value).take_error();
    }
    auto read = JsonReader<T>::read(**value);
    if (!read) {
      return util::err(
          invalid_args_text(spec.key, invoke.command, read.error()));
    }
    return read;
  }
}

// Extracts one parameter of type T under the key of its ArgSpec.
template <class T>
util::Result<T> extract(shell::App &app, const shell::Invoke &invoke,
                        const ArgSpec &spec) {
  if constexpr (SharedPtr<T>::value) {
    auto state = app.try_state<typename SharedPtr<T>::Element>();
    if (!state) {
      return util::err(state_not_managed_text(spec.key, invoke.command));
    }
    return state;
  } else {
    return extract_arg<T>(invoke, spec);
  }
}

template <class V> Reply as_reply(V &&value) {
  if constexpr (std::is_same_v<Bare<V>, util::JsonText>) {
    return Reply(std::in_place_type<util::JsonText>, std::forward<V>(value));
  } else {
    return Reply(std::in_place_type<util::Json>,
                 util::Json(std::forward<V>(value)));
  }
}

template <class R> util::Result<Reply> to_reply(R &&result) {
  using T = Bare<R>;
  if constexpr (std::is_same_v<T, util::Status>) {
    if (!result) {
      return util::err(result.error());
    }
    return Reply(util::Json(nullptr));
  } else if constexpr (IsResult<T>::value) {
    if (!result) {
      return util::err(result.error());
    }
    return as_reply(std::move(*result));
  } else {
    return as_reply(std::forward<R>(result));
  }
}

template <class Params, std::size_t... I>
constexpr auto spec_positions(std::index_sequence<I...>) {
  // The row entry of each parameter: the count of non-App parameters
  // before it.
  constexpr std::array<bool, sizeof...(I)> is_app{
      kIsApp<std::tuple_element_t<I, Params>>...};
  std::array<std::size_t, sizeof...(I)> positions{};
  std::size_t next = 0;
  for (std::size_t i = 0; i < sizeof...(I); ++i) {
    positions[i] = next;
    next += is_app[i] ? 0 : 1;
  }
  return positions;
}

template <class P> struct SlotOf { using Type = std::optional<Bare<P>>; };
template <class P>
requires kInPlace<P>
struct SlotOf<P> {
  using Type = const typename InPlace<P>::Value *;
};
template <class P>
using Slot =
    std::conditional_t<kIsApp<P>, std::monostate, typename SlotOf<P>::Type>;

template <class P, class S> decltype(auto) take(shell::App &app, S &slot) {
  if constexpr (kIsApp<P>) {
    return (app);
  } else if constexpr (InPlace<P>::kOptional) {
    return slot;
  } else if constexpr (kInPlace<P>) {
    return *slot;
  } else {
    return std::move(*slot);
  }
}

template <auto Fn, std::size_t... I>
util::Result<Reply> call_with(shell::App &app, const shell::Invoke &invoke,
                              [[maybe_unused]] std::span<const ArgSpec> specs,
                              std::index_sequence<I...> seq) {
  using Traits = FnTraits<decltype(Fn)>;
  using Params = typename Traits::Params;
  [[maybe_unused]] constexpr auto positions = spec_positions<Params>(seq);
  std::tuple<Slot<std::tuple_element_t<I, Params>>...> slots;
  std::optional<util::Error> error;
  (
      [&] {
        using P = std::tuple_element_t<I, Params>;
        if constexpr (!kIsApp<P>) {
          if (error) {
            return;
          }
          const ArgSpec &spec = specs[positions[I]];
          if constexpr (kInPlace<P>) {
            auto value = extract_in_place<P>(invoke, spec);
            if (!value) {
              error = std::move(value).take_error();
            } else {
              std::get<I>(slots) = *value;
            }
          } else {
            auto value = extract<Bare<P>>(app, invoke, spec);
            if (!value) {
              error = std::move(value).take_error();
            } else {
              std::get<I>(slots).emplace(std::move(*value));
            }
          }
        }
      }(),
      ...);
  if (error) {
    return std::move(*error);
  }
  if constexpr (std::is_void_v<typename Traits::Return>) {
    Fn(take<std::tuple_element_t<I, Params>>(app, std::get<I>(slots))...);
    return Reply(util::Json(nullptr));
  } else {
    return to_reply(
        Fn(take<std::tuple_element_t<I, Params>>(app, std::get<I>(slots))...));
  }
}

template <auto Fn>
util::Result<Reply> reply(shell::App &app, const shell::Invoke &invoke,
                          std::span<const ArgSpec> specs) {
  using Params = typename FnTraits<decltype(Fn)>::Params;
  return call_with<Fn>(app, invoke, specs,
                       std::make_index_sequence<std::tuple_size_v<Params>>{});
}

template <auto Fn>
util::Result<util::Json> call(shell::App &app, const shell::Invoke &invoke,
                              std::span<const ArgSpec> specs) {
  auto answer = reply<Fn>(app, invoke, specs);
  if (!answer) {
    return std::move(answer).take_error();
  }
  if (auto *text = std::get_if<util::JsonText>(&*answer)) {
    return util::parse_json(std::move(*text).take_string(),
                            util::kNoJsonDepthLimit);
  }
  return std::get<util::Json>(std::move(*answer));
}

template <class Params, std::size_t... I>
std::vector<ArgSpec> param_specs(std::index_sequence<I...>) {
  std::vector<ArgSpec> out;
  (
      [&] {
        using P = std::tuple_element_t<I, Params>;
        if constexpr (!kIsApp<P>) {
          out.push_back(param_spec<P>());
        }
      }(),
      ...);
  return out;
}

} // namespace quorrin::binding

namespace quorrin {

// The bound form of a command function, for its table row.
template <auto Fn> const BoundHandler *handler() {
  using Params = typename binding::FnTraits<decltype(Fn)>::Params;
  static const BoundHandler bound{
      binding::param_specs<Params>(
          std::make_index_sequence<std::tuple_size_v<Params>>{}),
      &binding::reply<Fn>, &binding::call<Fn>};
  return &bound;
}

} // namespace quorrin
