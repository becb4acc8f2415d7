-- The NXD backup functions over the stock ones of a PostgreSQL 15 server, so that
-- the server looks like NXD to dorvane (the demo and the test server use it; each
-- adds a version() whose text begins "NXD"). Run in database nxd as a superuser.
CREATE FUNCTION public.nxd_start_backup(label text, fast boolean, exclusive boolean DEFAULT false,
                                        OUT lsn pg_lsn, OUT timeline integer)
RETURNS record LANGUAGE plpgsql AS $$
BEGIN
    IF exclusive THEN
        RAISE EXCEPTION 'exclusive backups are not supported';
    END IF;
    lsn := pg_catalog.pg_backup_start(label, fast);
    SELECT timeline_id INTO timeline FROM pg_catalog.pg_control_checkpoint();
END
$$;

CREATE FUNCTION public.nxd_stop_backup(exclusive boolean DEFAULT false, wait_for_archive boolean DEFAULT true,
                                       OUT lsn pg_lsn, OUT labelfile text, OUT spcmapfile text,
                                       OUT timeline integer)
RETURNS record LANGUAGE plpgsql AS $$
BEGIN
    IF exclusive THEN
        RAISE EXCEPTION 'exclusive backups are not supported';
    END IF;
    SELECT s.lsn, s.labelfile, s.spcmapfile INTO lsn, labelfile, spcmapfile
        FROM pg_catalog.pg_backup_stop(wait_for_archive) AS s;
    SELECT timeline_id INTO timeline FROM pg_catalog.pg_control_checkpoint();
END
$$;
