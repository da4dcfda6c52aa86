--[[ The Lua side of same_cases.py: runs the cases of the file given (a Lua
chunk that returns them) through the LuaJIT module and writes each raw
outcome as lines "INDEX<TAB>FIELD<TAB>HEX", for same_cases.py to compare
with the Python module's.

    luajit same_cases.lua CASES_FILE ]]

local here = arg[0]:match("^(.*)[/\\]") or "."
package.path = here .. "/../lua/?.lua;" .. package.path
local telvo = require("telvo")

local cases = assert(dofile(arg[1]), "usage: luajit same_cases.lua CASES_FILE")
local WAIT = 20  -- seconds; a bound, never reached when things work
local NAMES = {[telvo.FINISHED] = "finished", [telvo.FAILED] = "failed",
               [telvo.PENDING] = "pending"}

local function emit(index, field, value)
  io.write(index, "\t", field, "\t",
           (tostring(value):gsub(".", function(c) return string.format("%02x", c:byte()) end)),
           "\n")
end

local FIGURES = {telvo.info.LANE, telvo.info.BYTES_TAKEN, telvo.info.HTTP_VERSION,
                 telvo.info.BYTES_RECEIVED, telvo.info.BODY_SIZE}

local service = telvo.Service()
local version = service.version
for index, case in ipairs(cases) do
  service.version = case.version or version
  local ok, request = pcall(function()
    if case.call == "get" then return service:get(case.url, case.headers, case.options) end
    if case.call == "post" then
      return service:post(case.url, case.body, case.headers, case.options)
    end
    return service:submit(case.method, case.url, case.headers, case.body, case.options)
  end)
  if not ok then
    emit(index, "kind", "refused")
    emit(index, "message", request)
  else
    emit(index, "kind", "done")
    local status
    if case.read == "stream" then
      local piece, pieces, fit = case.piece or 65536, {}, 1
      local streamed, problem = pcall(function()
        for data in request:stream(piece, WAIT) do
          pieces[#pieces + 1] = data
          if #data == 0 or #data > piece then fit = 0 end
        end
      end)
      if not streamed then emit(index, "stream_error", problem) end
      emit(index, "taken", table.concat(pieces))
      emit(index, "pieces_fit", fit)
      status = request:status()
    else
      status = request:wait(WAIT)
      if case.take then emit(index, "taken", request:take(case.take)) end
    end
    if not case.version then
      local figures = {}
      for i, key in ipairs(FIGURES) do figures[i] = request:info(key) end
      emit(index, "figures", table.concat(figures, " "))
    end
    emit(index, "status", NAMES[status])
    emit(index, "code", request:code())
    emit(index, "body", status ~= telvo.PENDING and request:body() or "")
    emit(index, "header_text", status ~= telvo.PENDING and request:header_text() or "")
    emit(index, "error_text", request:error_text() or "")
    request:close()
  end
end
service:close()
