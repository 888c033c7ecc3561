-- wrk script: every request posts one survey of 10 variables to the page "insert", on a new
-- connection (the server closes every connection after its reply).
local answers = {"Yes", "No", "Maybe", "1", "2", "3", "4", "5", "often", "never"}
local counter = 0

request = function()
  counter = counter + 1
  local body = {"page=insert"}
  for q = 1, 10 do
    local pick = (counter * 7 + q * 13) % #answers + 1
    body[#body + 1] = "q" .. q .. "=" .. answers[pick]
  end
  body[#body + 1] = "Submit=Send"
  return wrk.format("POST", "/", {
    ["Content-Type"] = "application/x-www-form-urlencoded",
    ["Connection"] = "close",
  }, table.concat(body, "&"))
end

-- Replies with a status other than 2xx or 3xx, so that the figures count stored surveys only.
done = function(summary, latency, requests)
  io.write(string.format("non-200 %d\n", summary.errors.status))
end
