# common_errors
open_file_error = Не удалось открыть файл "{$path}"
