# common_errors
open_file_error = Could not open the file "{$path}"
