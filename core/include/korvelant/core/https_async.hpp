#pragma once

// The HTTPS client's call as a coroutine on the caller's executor, for code on the asynchronous
// runtime. Only Asio's coroutine declarations come in with it.

#include <boost/asio/awaitable.hpp>

#include <expected>

#include "korvelant/core/https_client.hpp"

namespace korvelant::core::https {

// As `Client::send`, without blocking a thread. Name resolution, which cannot be cancelled, runs on
// a thread of its own that is left to finish when the connect limit runs out first.
boost::asio::awaitable<std::expected<Response, Error>> async_send(Client client, Request request);

}  // namespace korvelant::core::https
