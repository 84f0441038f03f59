-- POST /api/report/generate-excel with the table in the file WORKBOOK_BODY.
local f = assert(io.open(os.getenv("WORKBOOK_BODY"), "rb"))
wrk.body = f:read("*a")
f:close()
wrk.method = "POST"
wrk.path = "/api/report/generate-excel"
wrk.headers["Content-Type"] = "application/json"
