// An executor for Beast's read completions that runs the ones ready at once without a round
// trip through the io_context. Used by the Beast backend's read loop (NotifBeast.cpp).
//
// Most reads finish at once: notifications come in bursts, many to a TCP segment, and Beast
// takes them out of its buffer one message per read. It must not call such a completion
// inside the read's initiation, so it posts it, and the io_context polls its sockets (a system
// call) before it gets to it, once per message. Instead the read loop holds the completion
// here and calls it itself as soon as the initiation has returned: still outside the
// initiation, on the same thread, in the same order, only without the round trip. Only
// completions posted while the loop runs on the io_context's thread are held, one at a time,
// and only if they fit; any other goes to the io_context as before. Handlers bound to
// executor() get this treatment. RunOutside does the same on the thread that runs the loop
// between two of its turns, where no other thread can be running it.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace qem::notif {

class ImmediateCompletionExecutor {
 public:
  class Executor {
   public:
    explicit Executor(ImmediateCompletionExecutor& turn) noexcept : _Turn(&turn) {}
    boost::asio::execution_context& context() const noexcept { return _Turn->_Ioc; }
    void on_work_started() const noexcept {}
    void on_work_finished() const noexcept {}
    template <class F, class A>
    void dispatch(F&& f, const A& a) const {
      if (!_Turn->OnIoThread()) return _Turn->_Ioc.get_executor().post(std::forward<F>(f), a);
      std::decay_t<F> local(std::forward<F>(f));
      local();
    }
    template <class F, class A>
    void post(F&& f, const A& a) const {
      _Turn->Post(std::forward<F>(f), a);
    }
    template <class F, class A>
    void defer(F&& f, const A& a) const {
      _Turn->Post(std::forward<F>(f), a);
    }

   private:
    ImmediateCompletionExecutor* _Turn;
  };

  explicit ImmediateCompletionExecutor(boost::asio::io_context& ioc) : _Ioc(ioc) {}
  ~ImmediateCompletionExecutor() {
    if (_Held != nullptr) _Held(_Storage, false);
  }
  ImmediateCompletionExecutor(const ImmediateCompletionExecutor&) = delete;
  ImmediateCompletionExecutor& operator=(const ImmediateCompletionExecutor&) = delete;

  Executor executor() noexcept { return Executor(*this); }
  // True inside Run: a read started now is taken care of by the loop further up.
  bool Running() const noexcept { return _InTurn; }

  // Calls `start`, which starts a read whose handler is bound to executor(), then each held
  // completion until a read does not finish at once. Called again from within such a
  // completion it only starts the read: the loop further up takes care of the rest.
  template <class Start>
  void Run(Start&& start) {
    if (_InTurn) return start();
    RunTurn(start);
  }

  // Run, called by the thread that runs the loop while it is outside of the io_context's run.
  template <class Start>
  void RunOutside(Start&& start) {
    if (_InTurn) return start();
    struct Mark {
      const ImmediateCompletionExecutor* before;
      explicit Mark(const ImmediateCompletionExecutor* self) : before(t_LoopThreadOf) {
        t_LoopThreadOf = self;
      }
      ~Mark() { t_LoopThreadOf = before; }
    } mark(this);
    RunTurn(start);
  }

 private:
  static constexpr std::size_t kSlotBytes = 256;

  // The executor whose loop the calling thread runs outside of the io_context's run.
  static inline thread_local const ImmediateCompletionExecutor* t_LoopThreadOf = nullptr;

  template <class Start>
  void RunTurn(Start& start) {
    _InTurn = true;
    struct Reset {
      ImmediateCompletionExecutor& t;
      ~Reset() {
        t._InTurn = false;
        if (t._Held != nullptr) std::exchange(t._Held, nullptr)(t._Storage, false);
      }
    } reset{*this};
    start();
    while (_Held != nullptr) std::exchange(_Held, nullptr)(_Storage, true);
  }

  bool OnIoThread() const {
    return t_LoopThreadOf == this || _Ioc.get_executor().running_in_this_thread();
  }

  template <class F, class A>
  void Post(F&& f, const A& a) {
    using Fn = std::decay_t<F>;
    if constexpr (sizeof(Fn) <= kSlotBytes && alignof(Fn) <= alignof(std::max_align_t)) {
      // OnIoThread first: the flags belong to the io_context's thread.
      if (OnIoThread() && _InTurn && _Held == nullptr) {
        new (_Storage) Fn(std::forward<F>(f));
        // Moved out and destroyed before the call, so that the call can hold the next one.
        _Held = [](void* p, bool call) {
          Fn* held = static_cast<Fn*>(p);
          if (!call) return held->~Fn();
          Fn local(std::move(*held));
          held->~Fn();
          local();
        };
        return;
      }
    }
    _Ioc.get_executor().post(std::forward<F>(f), a);
  }

  boost::asio::io_context& _Ioc;
  bool _InTurn = false;
  void (*_Held)(void*, bool) = nullptr;  // calls or only destroys what _Storage holds
  alignas(std::max_align_t) unsigned char _Storage[kSlotBytes];
};

}  // namespace qem::notif
