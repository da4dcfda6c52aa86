--[[ Tests of the LuaJIT module against a loopback server.

    luajit test_telvo.lua BASE_URL CLOSED_URL

BASE_URL is the server of bindings/python/tests/loopback.py (CTest runs this
file through it), CLOSED_URL a loopback URL nobody listens on. The library
is TELVO_LIBRARY. Ends with the line "N passed, N failed" and exits 1 on a
failure. ]]

local here = arg[0]:match("^(.*)[/\\]") or "."
package.path = here .. "/../?.lua;" .. package.path
local telvo = require("telvo")

local base, closed = arg[1], arg[2]
assert(base and closed, "usage: luajit test_telvo.lua BASE_URL CLOSED_URL")
local WAIT = 20  -- seconds; a bound, never reached when things work

local passed, failed = 0, 0
local function test(name, body)
  local ok, problem = xpcall(body, debug.traceback)
  if ok then
    passed = passed + 1
    print("ok     " .. name)
  else
    failed = failed + 1
    print("FAILED " .. name .. "\n  " .. tostring(problem))
  end
end

local function equal(got, expected, what)
  if got ~= expected then
    error(string.format("%s: got %q, expected %q", what or "value", tostring(got),
                        tostring(expected)), 2)
  end
end

local function pattern(n)  -- what /bytes/N and /chunked/N send
  local bytes = {}
  for i = 0, n - 1 do bytes[#bytes + 1] = string.char(i % 256) end
  return table.concat(bytes)
end

local service = telvo.Service()

local function fetch(path, method, headers, body, options)
  local request = service:submit(method or "GET", base .. path, headers, body, options)
  assert(request:wait(WAIT) ~= telvo.PENDING, path .. " still pending")
  return request
end

test("a finished request gives code, headers and body, sized exactly", function()
  local request = fetch("/hello")
  equal(request:status(), telvo.FINISHED, "status")
  equal(request:state(), telvo.state.FINISHED, "state")
  equal(request:code(), 200, "code")
  equal(request:body(), "hello world", "body")
  equal(request:header("x-custom"), "abc", "X-Custom")
  equal(#request:header_text(), request:info(telvo.info.HEADERS_SIZE), "header size")
  local received, expected = request:progress()
  equal(received, 11, "received")
  equal(expected, 11, "expected")
  equal(request:error_text(), nil, "error text")
  request:close()
  request:close()  -- a second close does nothing
end)

test("bodies of any size, NUL bytes included, both ways", function()
  for _, case in ipairs({{"/bytes/0", 0}, {"/bytes/70000", 70000}, {"/chunked/300000", 300000},
                         {"/chunked/1", 1}}) do
    local request = fetch(case[1])
    equal(request:body(), pattern(case[2]), case[1])
    request:close()
  end
  local sent = pattern(600)
  local echo = fetch("/echo", "PUT", {{"X-A", "1"}}, sent)
  local body = echo:body()
  assert(body:find('"method": "PUT"', 1, true), body)
  assert(body:find('"X-A", "1"', 1, true), body)
  assert(body:find('"body": "\\u0000\\u0001\\u0002', 1, true), body)  -- JSON of the bytes
  equal(echo:info(telvo.info.BYTES_SENT), 600, "bytes sent")
  echo:close()
end)

test("queued and running are told apart, with the count ahead", function()
  local slow = service:submit("GET", base .. "/slow")
  local queued = service:submit("GET", base .. "/hello")
  local deadline = os.time() + WAIT
  while slow:state() ~= telvo.state.RUNNING and os.time() < deadline do end
  equal(slow:state(), telvo.state.RUNNING, "slow")
  equal(queued:state(), telvo.state.QUEUED, "queued")
  equal(queued:info(telvo.info.AHEAD), 0, "ahead")
  equal(slow:info(telvo.info.AHEAD), -1, "ahead of the running one")
  slow:close()  -- aborts the transfer
  equal(queued:wait(WAIT), telvo.FINISHED, "after the abort")
  queued:close()
end)

test("a failure tells its reason in words", function()
  local request = service:submit("GET", closed)
  equal(request:wait(WAIT), telvo.FAILED, "status")
  equal(request:code(), 7, "code")
  equal(request:state(), telvo.state.FAILED, "state")
  local port = closed:match(":(%d+)/")
  assert(request:error_text():find(port, 1, true), request:error_text())
  equal(request:header_text(), "", "no header lines")
  request:close()
end)

test("options: deadline, redirects, response cap", function()
  local cases = {
    {"/slow", {timeout = 0.3}, telvo.FAILED, 28},
    {"/redirect/2", nil, telvo.FINISHED, 302},
    {"/redirect/2", {max_redirects = 3}, telvo.FINISHED, 200},
    {"/redirect/2", {max_redirects = 2}, telvo.FAILED, 47},
    {"/bytes/2000", {max_response_bytes = 1000}, telvo.FAILED, 63},
    {"/hello", {connect_timeout = 2, stall = 30, timeout = 5}, telvo.FINISHED, 200},
  }
  for _, case in ipairs(cases) do
    local request = fetch(case[1], "GET", nil, nil, case[2])
    equal(request:status(), case[3], case[1])
    equal(request:code(), case[4], case[1])
    request:close()
  end
end)

test("bad options are refused", function()
  for _, options in ipairs({{timeout = -1}, {colour = 1}, {max_redirects = 1.5},
                            {max_redirects = 51}, {stall = 0}}) do
    local ok = pcall(service.submit, service, "GET", base .. "/hello", nil, nil, options)
    assert(not ok, "accepted")
  end
end)

test("a request left to the garbage collector is deleted", function()
  local rid = fetch("/hello").rid
  collectgarbage()
  collectgarbage()
  equal(service.library.telvo_get_request_status(rid), telvo.FAILED, "status of a deleted rid")
end)

test("closing the service deletes its open requests", function()
  local slow = service:submit("GET", base .. "/slow")
  service:close()
  assert(slow.closed, "left open")
  assert(not pcall(service.submit, service, "GET", base .. "/hello"), "submitted after close")
  service = telvo.Service()
end)

service:close()
print(string.format("%d passed, %d failed", passed, failed))
os.exit(failed == 0 and 0 or 1)
