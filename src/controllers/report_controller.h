// Report handlers: a posted table written under generated_files/ as a
// workbook or a PDF document. They write files and so run off the I/O threads.
#pragma once

#include "web/context.h"

namespace todo {

web::HandlerResult GenerateExcelHandler(web::Context& c);
web::HandlerResult GeneratePDFHandler(web::Context& c);

}  // namespace todo
