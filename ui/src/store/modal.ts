import { useQuery } from "@tanstack/react-query";
import { queryClient } from "./queryClient";
import { modalKey } from "./keys";

export const KIOSK_PAIRING_MODAL_ID = "kiosk-pairing-code";

// null means the dialog is closed; anything else is its input and means open.
export type ModalData = unknown;

const read = (id: string): ModalData => queryClient.getQueryData<ModalData>(modalKey(id)) ?? null;

function useGetModal(id: string) {
  return useQuery({ queryKey: modalKey(id), queryFn: () => read(id), initialData: null as ModalData, staleTime: Infinity });
}

const modalContext = {
  useGetModal,
  openModal: (id: string, data: ModalData) => queryClient.setQueryData(modalKey(id), data),
  closeModal: (id: string) => queryClient.setQueryData(modalKey(id), null),
  getModalData: read,
  setModalData: (id: string, data: ModalData) => queryClient.setQueryData(modalKey(id), data),
};

export function useModalContext() {
  return modalContext;
}
